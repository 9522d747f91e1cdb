#include "rootMember.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "fileUtils.h"

namespace zemutils {

namespace {

Error ReadFailure(const std::string& path, int error) {
  return {"failed to parse json file: " + path + ". Error: " + ErrnoText("read", path, error),
          KindOf(error)};
}

// Grows `buffer` to at least `size` bytes, keeping its content; its size is
// always its usable room. 0, or ENOMEM.
int Grow(std::string& buffer, size_t size) {
  try {
    if (buffer.size() < size) buffer.resize(std::max(size, buffer.size() * 2));
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

// The rest of the regular file `fd` (of `size` bytes when it was looked at)
// into `buffer`, up to a read that returns 0, leaving a byte to spare after
// it; sets `used`. 0 or the error number.
int ReadToEnd(int fd, off_t size, std::string& buffer, size_t& used) {
  // One byte more than expected, so that a file that did not grow is read by
  // one read and its end seen by the next (and one spare, never read into).
  if (int error = Grow(buffer, static_cast<size_t>(size) + 2)) return error;
  used = 0;
  for (;;) {
    if (used + 1 == buffer.size()) {
      if (int error = Grow(buffer, buffer.size() + 1)) return error;
    }
    ssize_t got = read(fd, buffer.data() + used, buffer.size() - 1 - used);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    used += static_cast<size_t>(got);
  }
}

Result<JsonMember> ReadAndFind(int fd, const std::string& path, std::string_view key,
                               std::string& buffer) {
  struct stat status;
  if (fstat(fd, &status) != 0) return {JsonMember(), ReadFailure(path, errno)};
  if (S_ISDIR(status.st_mode)) return {JsonMember(), ReadFailure(path, EISDIR)};
  if (!S_ISREG(status.st_mode)) {
    return {JsonMember(), "failed to parse json file: " + path + ". Error: read " + path +
                              ": Not a regular file"};
  }
  size_t used = 0;
  if (int error = ReadToEnd(fd, status.st_size, buffer, used)) {
    return {JsonMember(), ReadFailure(path, error)};
  }
  return ReadRootMember({buffer.data(), used}, key);
}

}  // namespace

Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key) {
  // The bytes of the file last read; the member found may point into them.
  static std::string buffer;
  if (buffer.capacity() > kKeptTextBytes) std::string().swap(buffer);
  // Opening does not wait for a writer of a FIFO, nor make a terminal the
  // process's own; reading it never starts.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int error = errno;
    return {JsonMember(), {"parseJSON: " + ErrnoText("open", path, error), KindOf(error)}};
  }
  Result<JsonMember> result = ReadAndFind(fd, path, key, buffer);
  close(fd);  // a failed close changes nothing about what was read
  return result;
}

}  // namespace zemutils
