/* The floor: the least a program can do for the service's job, as a yardstick
 * for its costs. It writes the same console lines and stores the count the
 * same way (a synced temporary file renamed over counter.json, then the folder
 * synced), reads each file to its end as the service must, after looking at
 * what it opened (never reading anything but a regular file, as the service
 * must), and reads the configuration twice per status line, but scans that
 * file by hand, expecting it flat:
 * {"debugLevel": <integer>, "data": "<text without escapes>"}.
 * It is no product: it checks little and knows nothing of JSON.
 * Built with FLOOR_STRICT_READER, it reads the configuration with the
 * fastest strict JSON reader instead (floor_strict.cpp). */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long counterStarts;
static int debugLevel = 1;
static char data[256] = "dummy";

/* Writes value at out, zero-padded to width digits (0 <= value < 10^width). */
static char *putPadded(char *out, int value, int width) {
  for (int i = width - 1; i >= 0; i--, value /= 10) out[i] = (char)('0' + value % 10);
  return out + width;
}

static char *put(char *out, const char *text) {
  size_t length = strlen(text);
  memcpy(out, text, length);
  return out + length;
}

/* Looks at the zone again as the service must, so that a new zone shows from
 * the next line: a stat of /etc/localtime, and tzset when the file there is
 * another (tzset alone would stat it too, but copy the zone's name to the
 * heap on every call). */
static void lookAtZone(void) {
  static struct stat last;
  static int looked;
  struct stat now;
  memset(&now, 0, sizeof now);
  if (stat("/etc/localtime", &now) != 0) memset(&now, 0, sizeof now);
  if (looked && now.st_ino == last.st_ino && now.st_dev == last.st_dev &&
      now.st_size == last.st_size && now.st_mtim.tv_sec == last.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == last.st_mtim.tv_nsec && now.st_ctim.tv_sec == last.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == last.st_ctim.tv_nsec)
    return;
  tzset();
  last = now;
  looked = 1;
}

/* The message is at most 400 bytes. */
static void addLog(const char *tag, const char *message) {
  if (debugLevel < 1) return;
  char line[512];
  time_t now = time(NULL);
  struct tm local;
  lookAtZone();
  localtime_r(&now, &local);
  char *at = put(line, "[ ");
  at = putPadded(at, local.tm_year + 1900, 4);
  *at++ = '-';
  at = putPadded(at, local.tm_mon + 1, 2);
  *at++ = '-';
  at = putPadded(at, local.tm_mday, 2);
  *at++ = ' ';
  at = putPadded(at, local.tm_hour, 2);
  *at++ = ':';
  at = putPadded(at, local.tm_min, 2);
  *at++ = ':';
  at = putPadded(at, local.tm_sec, 2);
  at = put(at, " ] [ ");
  at = put(at, tag);
  at = put(at, " ] [ ");
  at = put(at, message);
  at = put(at, " ]\n");
  if (write(1, line, (size_t)(at - line)) < 0) return;
}

/* The whole file into buf, NUL-terminated; -1 when it cannot be read or is
 * not a regular file. */
static int readFile(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  size_t used = 0;
  for (;;) {
    ssize_t got = read(fd, buf + used, size - 1 - used);
    if (got <= 0) {
      close(fd);
      if (got < 0) return -1;
      buf[used] = 0;
      return (int)used;
    }
    used += (size_t)got;
  }
}

/* The configuration's member `key` in json[0, length): 1 with *number set
 * when it is a number, 2 with text set (cut to textSize) when it is a
 * string, 0 otherwise. */
#ifdef FLOOR_STRICT_READER
int configMember(const char *json, size_t length, const char *key, long long *number, char *text,
                 size_t textSize);
#else
static int configMember(const char *json, size_t length, const char *key, long long *number,
                        char *text, size_t textSize) {
  (void)length;
  size_t keyLength = strlen(key);
  const char *at = json;
  /* The key, quoted. */
  for (;;) {
    at = strstr(at, key);
    if (at == NULL) return 0;
    if (at > json && at[-1] == '"' && at[keyLength] == '"') break;
    at++;
  }
  at += keyLength + 1;
  while (*at == ' ' || *at == ':') at++;
  if (*at != '"') {
    long long value = 0;
    int negative = *at == '-';
    if (negative) at++;
    while (*at >= '0' && *at <= '9') value = value * 10 + (*at++ - '0');
    *number = negative ? -value : value;
    return 1;
  }
  const char *end = strchr(at + 1, '"');
  if (end == NULL || end - at - 1 >= (long)textSize) return 0;
  memcpy(text, at + 1, (size_t)(end - at - 1));
  text[end - at - 1] = 0;
  return 2;
}
#endif

/* Room for a device-wide configuration, and for what a reader may read past
 * its end. */
static char json[65536 + 64];

static void refresh(void) {
  long long number;
  char text[256];
  int length;
  debugLevel = 1;
  if ((length = readFile("/appconfig/appconfig.json", json, sizeof json - 64)) >= 0 &&
      configMember(json, (size_t)length, "debugLevel", &number, text, sizeof text) == 1)
    debugLevel = (int)number;
  strcpy(data, "dummy");
  if ((length = readFile("/appconfig/appconfig.json", json, sizeof json - 64)) >= 0 &&
      configMember(json, (size_t)length, "data", &number, text, sizeof text) == 2)
    strcpy(data, text);
}

static void sleepSeconds(time_t seconds) {
  struct timespec wait = {seconds, 0};
  nanosleep(&wait, NULL);
}

static void store(void) {
  char bytes[64];
  int length = snprintf(bytes, sizeof bytes, "{\"counterStarts\":%lld}", counterStarts);
  for (;;) {
    int fd = open("/userpersist/counter.json.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int ok = fd >= 0 && write(fd, bytes, (size_t)length) == length && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = 0;
    if (ok && rename("/userpersist/counter.json.tmp", "/userpersist/counter.json") == 0) {
      int dir = open("/userpersist", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0 && fsync(dir) == 0) {
        close(dir);
        return;
      }
      if (dir >= 0) close(dir);
    }
    addLog("addLog", "writeJSONErr:store failed");
    sleepSeconds(10);
  }
}

int main(void) {
  const char *rule = "=================================";
  addLog("tolvik", rule);
  addLog("tolvik", "App name: tolvik");
  addLog("tolvik", "App version: 1.0.6");
  addLog("tolvik", rule);
  refresh();
  if (access("/userpersist/counter.json", F_OK) != 0) {
    addLog("addLog", "Initializing counter values");
  } else {
    addLog("addLog", "Getting stored values");
    long long number;
    char text[256];
    int length;
    while ((length = readFile("/userpersist/counter.json", json, sizeof json - 64)) < 0 ||
           configMember(json, (size_t)length, "counterStarts", &number, text, sizeof text) != 1) {
      counterStarts = 0;
      store();
      sleepSeconds(10);
    }
    counterStarts = number;
  }
  counterStarts++;
  store();
  /* The count is settled: only the text changes. */
  char message[400];
  char *text = put(message, "counterStarts: ");
  char digits[24];
  int length = snprintf(digits, sizeof digits, "%lld", counterStarts);
  memcpy(text, digits, (size_t)length);
  text = put(text + length, ", ");
  for (;;) {
    refresh();
    strcpy(text, data);
    addLog("tolvik", message);
    sleepSeconds(2);
  }
}
