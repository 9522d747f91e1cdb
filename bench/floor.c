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

static void addLog(const char *tag, const char *message) {
  if (debugLevel < 1) return;
  char line[512];
  time_t now = time(NULL);
  struct tm local;
  tzset(); /* the zone as configured now: a stat of /etc/localtime per line */
  localtime_r(&now, &local);
  int length = snprintf(line, sizeof line, "[ %04d-%02d-%02d %02d:%02d:%02d ] [ %s ] [ %s ]\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, tag, message);
  if (length > (int)sizeof line - 1) length = sizeof line - 1;
  if (write(1, line, (size_t)length) < 0) return;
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
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *at = strstr(json, quoted);
  if (at == NULL) return 0;
  at = strchr(at + strlen(quoted), ':');
  if (at == NULL) return 0;
  while (*++at == ' ') {
  }
  if (*at != '"') {
    *number = atoll(at);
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
  for (;;) {
    refresh();
    char message[512];
    snprintf(message, sizeof message, "counterStarts: %lld, %s", counterStarts, data);
    addLog("tolvik", message);
    sleepSeconds(2);
  }
}
