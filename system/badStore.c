/* A start counter with a store known to be wrong, for showing that the power
 * cut replay catches one: it counts and prints its status line as tolvik does,
 * but stores the count in one of two unsafe ways, chosen when it is built:
 *   NO_FOLDER_SYNC  temporary file, fsync, rename, and no sync of the folder,
 *                   so the rename may not survive a power cut;
 *   IN_PLACE        counter.json truncated and rewritten in place, so a power
 *                   cut may leave it empty or partly written.
 * It is built only for the test and is not part of the product. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#if defined(NO_FOLDER_SYNC) == defined(IN_PLACE)
#error "build with exactly one of -DNO_FOLDER_SYNC and -DIN_PLACE"
#endif

static const char kPath[] = "/userpersist/counter.json";

static void status(long long count) {
  char line[128];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  int length =
      snprintf(line, sizeof line,
               "[ %04d-%02d-%02d %02d:%02d:%02d ] [ tolvik ] [ counterStarts: %lld, hello ]\n",
               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec, count);
  if (write(1, line, (size_t)length) != length) exit(1);
}

static long long load(void) {
  char text[64] = "";
  long long count = 0;
  int fd = open(kPath, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got > 0) text[got] = 0;
  if (sscanf(text, "{\"counterStarts\":%lld}", &count) != 1) return 0;
  return count;
}

static int store(long long count) {
  char text[64];
  int length = snprintf(text, sizeof text, "{\"counterStarts\":%lld}", count);
#ifdef NO_FOLDER_SYNC
  const char* written = "/userpersist/counter.json.tmp";
#else
  const char* written = kPath;
#endif
  int fd = open(written, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  int ok = write(fd, text, (size_t)length) == length && fsync(fd) == 0;
  if (close(fd) != 0 || !ok) return -1;
#ifdef NO_FOLDER_SYNC
  return rename(written, kPath);
#else
  return 0;
#endif
}

int main(void) {
  long long count = load() + 1;
  while (store(count) != 0) sleep(10);
  for (;;) {
    status(count);
    sleep(2);
  }
}
