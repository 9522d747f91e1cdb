/* set-clock: runs in the booted test system and sets the real-time clock to
 * SECONDS since the epoch, which may lie past 2038-01-19: built with a 64-bit
 * time_t, unlike the system's own date.
 *
 *   set-clock SECONDS
 *
 * Exits 1, saying why, when SECONDS is no whole number or the clock refuses
 * it. It is built only for the test and is not part of the product. */
#define _POSIX_C_SOURCE 200809L
#define _TIME_BITS 64
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: set-clock SECONDS\n");
    return 2;
  }
  char *end = NULL;
  errno = 0;
  long long seconds = strtoll(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || seconds < 0) {
    fprintf(stderr, "set-clock: '%s' is no number of seconds\n", argv[1]);
    return 1;
  }
  struct timespec when = {.tv_sec = (time_t)seconds, .tv_nsec = 0};
  if (clock_settime(CLOCK_REALTIME, &when) != 0) {
    fprintf(stderr, "set-clock: clock_settime: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
