#include "zemUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "errnoError.h"
#include "fd.h"
#include "room.h"

namespace zemutils {

namespace {

Error ReadFailure(const std::string& path, int error) {
  return {"failed to parse json file: " + path + ". Error: " + ErrnoText("read", path, error),
          KindOf(error)};
}

// Runs `change` on a buffer, whose size is always its usable room. 0, or
// ENOMEM.
template <typename Change>
int Resized(Change change) {
  try {
    change();
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

// Grows `buffer` to at least `size` bytes, keeping its content.
int Grow(std::string& buffer, size_t size) {
  return Resized([&] {
    if (buffer.size() < size) buffer.resize(std::max(size, buffer.size() * 2));
  });
}

// The rest of the regular file `fd` (of `size` bytes when it was looked at)
// into `buffer`, up to a read that returns 0; sets `used`. 0 or the error
// number.
int ReadToEnd(int fd, off_t size, std::string& buffer, size_t& used) {
  // One byte more than expected, so that a file that did not grow is read by
  // one read and its end seen by the next; and one spare, never read into.
  // The room follows the file: it is given back once a smaller file is read.
  const size_t room = static_cast<size_t>(size) + 2;
  if (buffer.size() < room || TooMuchRoom(buffer.size(), room)) {
    if (int error = Resized([&] { FitRoom(buffer, room); })) return error;
  }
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

}  // namespace

Result<std::string_view> ReadWholeFile(const std::string& path, std::string& buffer) {
  // Opening does not wait for a writer of a FIFO, nor make a terminal the
  // process's own; reading it never starts.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.IsOpen()) {
    int error = errno;
    return {{}, {"parseJSON: " + ErrnoText("open", path, error), KindOf(error)}};
  }
  // Once the file is open, a failed close changes nothing about what was read.
  struct stat status;
  if (fstat(fd.Get(), &status) != 0) return {{}, ReadFailure(path, errno)};
  if (S_ISDIR(status.st_mode)) return {{}, ReadFailure(path, EISDIR)};  // what reading would say
  if (!S_ISREG(status.st_mode)) {
    return {
        {},
        "failed to parse json file: " + path + ". Error: read " + path + ": Not a regular file"};
  }
  size_t used = 0;
  if (int error = ReadToEnd(fd.Get(), status.st_size, buffer, used)) {
    return {{}, ReadFailure(path, error)};
  }
  return {{buffer.data(), used}};
}

Result<JsonDocument> ParseJSON(const std::string& path) {
  std::string buffer;
  Result<std::string_view> content = ReadWholeFile(path, buffer);
  if (content.error) return {JsonDocument{}, std::move(content.error)};
  return ParseJsonText(content.value);
}

}  // namespace zemutils
