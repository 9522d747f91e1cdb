/* read-states: runs in the booted test system and reads counter.json from
 * every state of a disk that a power cut could have left, as the next boot's
 * kernel would: each state is mounted read-write through a loop device, so
 * that the file system's own recovery (a journal, f2fs's roll-forward) runs.
 *
 *   read-states BUNDLE FS OPTIONS
 *
 * BUNDLE, a block device, holds the states as stateBundle.h lays them out.
 * For state K it writes the line "K HASH FACT" to the results area, FACT being
 *   read HEX             counter.json's first 128 bytes at most, in hex;
 *   missing              no counter.json;
 *   unreadable ERROR     counter.json there but not readable;
 *   unmountable ERROR    the state cannot be mounted;
 * and "end" after the last. Exits 1, saying why, when it cannot go on.
 * It is built only for the test and is not part of the product. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

enum { kBlock = 4096, kReadMost = 128 };
static const char kMagic[16] = "tolvik states 1\n";
static const char kState[] = "/tmp/state.img";
static const char kMountPoint[] = "/mnt";

static void die(const char* what) {
  fprintf(stderr, "read-states: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void readAt(int fd, void* buffer, uint64_t length, uint64_t offset) {
  uint8_t* at = buffer;
  while (length > 0) {
    ssize_t got = pread(fd, at, length, (off_t)offset);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) errno = EIO;
      die("read the bundle");
    }
    at += got, length -= (uint64_t)got, offset += (uint64_t)got;
  }
}

static void writeAt(int fd, const void* buffer, uint64_t length, uint64_t offset) {
  const uint8_t* at = buffer;
  while (length > 0) {
    ssize_t put = pwrite(fd, at, length, (off_t)offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) die("write");
    at += put, length -= (uint64_t)put, offset += (uint64_t)put;
  }
}

static uint64_t le64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

static uint32_t le32(const uint8_t* bytes) {
  return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
         (uint32_t)bytes[3] << 24;
}

/* What the kernel reads as counter.json from the state mounted at kMountPoint. */
static void readCounter(char* fact, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "%s/counter.json", kMountPoint);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      snprintf(fact, size, "missing");
    else
      snprintf(fact, size, "unreadable %s", strerror(errno));
    return;
  }
  uint8_t content[kReadMost];
  size_t length = 0;
  while (length < sizeof content) {
    ssize_t got = read(fd, content + length, sizeof content - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      snprintf(fact, size, "unreadable %s", strerror(errno));
      close(fd);
      return;
    }
    if (got == 0) break;
    length += (size_t)got;
  }
  close(fd);
  int used = snprintf(fact, size, "read ");
  for (size_t i = 0; i < length; ++i)
    used += snprintf(fact + used, size - (size_t)used, "%02x", content[i]);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: read-states BUNDLE FS OPTIONS\n");
    return 2;
  }
  const char* fs = argv[2];
  const char* options = strcmp(argv[3], "-") == 0 ? "" : argv[3];
  int bundle = open(argv[1], O_RDWR | O_CLOEXEC);
  if (bundle < 0) die(argv[1]);
  uint8_t header[kBlock];
  readAt(bundle, header, sizeof header, 0);
  if (memcmp(header, kMagic, sizeof kMagic) != 0) {
    fprintf(stderr, "read-states: %s holds no states\n", argv[1]);
    return 1;
  }
  const uint64_t imageBytes = le64(header + 16), states = le64(header + 24),
                 indexOffset = le64(header + 32), indexBytes = le64(header + 40),
                 poolOffset = le64(header + 48), resultsOffset = le64(header + 56),
                 resultsBytes = le64(header + 64);
  uint8_t* image = malloc(imageBytes);
  uint8_t* index = malloc(indexBytes);
  char* results = calloc(1, resultsBytes);
  if (image == NULL || index == NULL || results == NULL) die("malloc");
  readAt(bundle, image, imageBytes, kBlock);
  readAt(bundle, index, indexBytes, indexOffset);

  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) die("/dev/loop-control");
  int number = ioctl(control, LOOP_CTL_GET_FREE);
  if (number < 0) die("LOOP_CTL_GET_FREE");
  char loopName[32];
  snprintf(loopName, sizeof loopName, "/dev/loop%d", number);
  int loop = open(loopName, O_RDWR | O_CLOEXEC);
  if (loop < 0) die(loopName);

  size_t used = 0;
  uint64_t at = 0;
  uint8_t block[kBlock];
  char fact[2 * kReadMost + 128];
  for (uint64_t state = 0; state < states; ++state) {
    if (at + 16 > indexBytes) {
      fprintf(stderr, "read-states: the index ends before state %llu\n", (unsigned long long)state);
      return 1;
    }
    const uint64_t hash = le64(index + at), blocks = le64(index + at + 8);
    at += 16;
    if (blocks > (indexBytes - at) / 8) {
      fprintf(stderr, "read-states: state %llu runs past the index\n", (unsigned long long)state);
      return 1;
    }
    int file = open(kState, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) die(kState);
    writeAt(file, image, imageBytes, 0);
    for (uint64_t i = 0; i < blocks; ++i, at += 8) {
      const uint32_t where = le32(index + at), pooled = le32(index + at + 4);
      readAt(bundle, block, kBlock, poolOffset + (uint64_t)pooled * kBlock);
      writeAt(file, block, kBlock, (uint64_t)where * kBlock);
    }
    if (ioctl(loop, LOOP_SET_FD, file) != 0) die("LOOP_SET_FD");
    if (mount(loopName, kMountPoint, fs, 0, options) != 0) {
      snprintf(fact, sizeof fact, "unmountable %s", strerror(errno));
    } else {
      readCounter(fact, sizeof fact);
      if (umount(kMountPoint) != 0) die("umount");
    }
    if (ioctl(loop, LOOP_CLR_FD) != 0) die("LOOP_CLR_FD");
    close(file);
    int length = snprintf(results + used, resultsBytes - used, "%llu %llu %s\n",
                          (unsigned long long)state, (unsigned long long)hash, fact);
    if (length < 0 || (size_t)length >= resultsBytes - used) {
      fprintf(stderr, "read-states: the results area is full\n");
      return 1;
    }
    used += (size_t)length;
    if ((state + 1) % 25 == 0 || state + 1 == states) {
      printf("read-states: %llu of %llu states read\n", (unsigned long long)(state + 1),
             (unsigned long long)states);
      fflush(stdout);
    }
  }
  if (used + 5 > resultsBytes) {
    fprintf(stderr, "read-states: the results area is full\n");
    return 1;
  }
  memcpy(results + used, "end\n", 5);
  writeAt(bundle, results, resultsBytes, resultsOffset);
  if (fsync(bundle) != 0) die("fsync the bundle");
  unlink(kState);
  return 0;
}
