/* ubi-tool: what the raw NAND test needs of UBI and BusyBox lacks, by UBI's
 * ioctls:
 *
 *   ubi-tool attach MTD             attaches MTD device MTD as UBI device 0
 *   ubi-tool detach                 detaches UBI device 0
 *   ubi-tool mkvol NAME BYTES       makes a dynamic volume on UBI device 0
 *   ubi-tool map VOLUME LEB         maps logical eraseblock LEB of the volume
 *                                   device VOLUME: one VID header written
 *
 * Exits 0 when done, 1 saying why on standard error.
 * It is built only for the test and is not part of the product. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "ubi-tool: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Runs ioctl `request` with `argument` on the device at `path`. */
static int deviceIoctl(const char* path, unsigned long request, void* argument, const char* what) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(path);
  int result = ioctl(fd, request, argument);
  int saved = errno;
  close(fd);
  errno = saved;
  return result < 0 ? fail(what) : 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "attach") == 0) {
    struct ubi_attach_req request;
    memset(&request, 0, sizeof request);
    request.ubi_num = 0;
    request.mtd_num = atoi(argv[2]);
    return deviceIoctl("/dev/ubi_ctrl", UBI_IOCATT, &request, "UBI_IOCATT");
  }
  if (argc == 2 && strcmp(argv[1], "detach") == 0) {
    __s32 number = 0;
    return deviceIoctl("/dev/ubi_ctrl", UBI_IOCDET, &number, "UBI_IOCDET");
  }
  if (argc == 4 && strcmp(argv[1], "mkvol") == 0) {
    struct ubi_mkvol_req request;
    memset(&request, 0, sizeof request);
    request.vol_id = UBI_VOL_NUM_AUTO;
    request.alignment = 1;
    request.bytes = atoll(argv[3]);
    request.vol_type = UBI_DYNAMIC_VOLUME;
    request.name_len = (__s16)strlen(argv[2]);
    if (request.name_len > UBI_MAX_VOLUME_NAME) {
      fprintf(stderr, "ubi-tool: the name %s is too long\n", argv[2]);
      return 1;
    }
    memcpy(request.name, argv[2], (size_t)request.name_len);
    return deviceIoctl("/dev/ubi0", UBI_IOCMKVOL, &request, "UBI_IOCMKVOL");
  }
  if (argc == 4 && strcmp(argv[1], "map") == 0) {
    struct ubi_map_req request;
    memset(&request, 0, sizeof request);
    request.lnum = atoi(argv[3]);
    return deviceIoctl(argv[2], UBI_IOCEBMAP, &request, "UBI_IOCEBMAP");
  }
  fprintf(stderr, "usage: ubi-tool attach MTD | detach | mkvol NAME BYTES | map VOLUME LEB\n");
  return 2;
}
