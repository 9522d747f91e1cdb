/* The floor: the least a program can do for the service's job, as a yardstick
 * for its costs. It writes the same console lines and stores the count the
 * same way (a synced temporary file renamed over counter.json, then the folder
 * synced), reads each file to its end as the service must, and reads the
 * configuration twice per status line, but scans that file by hand, expecting
 * it flat: {"debugLevel": <integer>, "data": "<text without escapes>"}.
 * It is no product: it checks little and knows nothing of JSON. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  localtime_r(&now, &local);
  int length = snprintf(line, sizeof line, "[ %04d-%02d-%02d %02d:%02d:%02d ] [ %s ] [ %s ]\n",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, tag, message);
  if (length > (int)sizeof line - 1) length = sizeof line - 1;
  if (write(1, line, (size_t)length) < 0) return;
}

/* The whole file into buf, NUL-terminated; -1 when it cannot be read. */
static int readFile(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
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

/* The text after "key": in the flat configuration, or NULL. */
static const char *member(const char *json, const char *key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char *at = strstr(json, quoted);
  if (at == NULL) return NULL;
  at = strchr(at + strlen(quoted), ':');
  if (at == NULL) return NULL;
  while (*++at == ' ') {
  }
  return at;
}

static void refresh(void) {
  char json[4096];
  const char *value;
  debugLevel = 1;
  if (readFile("/appconfig/appconfig.json", json, sizeof json) >= 0 &&
      (value = member(json, "debugLevel")) != NULL)
    debugLevel = atoi(value);
  strcpy(data, "dummy");
  if (readFile("/appconfig/appconfig.json", json, sizeof json) >= 0 &&
      (value = member(json, "data")) != NULL && *value == '"') {
    const char *end = strchr(value + 1, '"');
    if (end != NULL && end - value - 1 < (long)sizeof data) {
      memcpy(data, value + 1, (size_t)(end - value - 1));
      data[end - value - 1] = 0;
    }
  }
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
  char json[256];
  const char *value;
  if (access("/userpersist/counter.json", F_OK) != 0) {
    addLog("addLog", "Initializing counter values");
  } else {
    addLog("addLog", "Getting stored values");
    while (readFile("/userpersist/counter.json", json, sizeof json) < 0 ||
           (value = member(json, "counterStarts")) == NULL) {
      counterStarts = 0;
      store();
      sleepSeconds(10);
    }
    counterStarts = atoll(value);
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
