/* Preloaded before the fast clock by bench/run to measure a configuration
 * that changes every status cycle: before each sleep it changes the last
 * letter of "hello" in /appconfig/appconfig.json in place (o, p, o, ...), so
 * that each cycle reads bytes unlike the last cycle's, of the same size, and
 * then sleeps as the next nanosleep (the fast clock's) does. The same edit
 * costs the service and the floor the same. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kPath[] = "/appconfig/appconfig.json";

/* The name the C library's headers give nanosleep, which is what this file
 * defines and the next one (the fast clock's) is found by: __nanosleep64
 * where 64-bit time is asked for on a 32-bit target. */
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define NANOSLEEP_NAME "__nanosleep64"
#else
#define NANOSLEEP_NAME "nanosleep"
#endif

/* The offset of the letter changed; -1 when the file has no "hello". */
static off_t letterOffset(void) {
  static char text[65536];
  int fd = open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return -1;
  text[got] = 0;
  const char *hello = strstr(text, "\"hello\"");
  return hello == NULL ? -1 : (off_t)(hello - text) + 5;
}

int nanosleep(const struct timespec *request, struct timespec *remaining) {
  static int (*next)(const struct timespec *, struct timespec *);
  static off_t offset = -2;
  static unsigned turns;
  if (next == NULL)
    next = (int (*)(const struct timespec *, struct timespec *))dlsym(RTLD_NEXT, NANOSLEEP_NAME);
  if (offset == -2) offset = letterOffset();
  if (offset >= 0) {
    int fd = open(kPath, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (pwrite(fd, ++turns % 2 ? "p" : "o", 1, offset) != 1) offset = -1;
      close(fd);
    }
  }
  return next(request, remaining);
}
