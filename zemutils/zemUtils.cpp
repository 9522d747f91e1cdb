#include "zemUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "fileUtils.h"

namespace zemutils {

namespace {

Result<JsonDocument> ReadFailure(const std::string& path, int error) {
  return {JsonDocument{},
          {"failed to parse json file: " + path + ". Error: " + ErrnoText("read", path, error),
           KindOf(error)}};
}

// The rest of the regular file `fd` (of `size` bytes when it was looked at)
// into `content`, up to a read that returns 0; 0 or the error number.
int ReadToEnd(int fd, off_t size, std::string& content) {
  try {
    // One byte more than expected, so that a file that did not grow is read
    // by one read and its end seen by the next.
    content.resize(static_cast<size_t>(size) + 1);
    size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(content.size() * 2);
      ssize_t got = read(fd, content.data() + used, content.size() - used);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      used += static_cast<size_t>(got);
    }
    content.resize(used);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

Result<JsonDocument> ReadAndParse(int fd, const std::string& path) {
  struct stat status;
  if (fstat(fd, &status) != 0) return ReadFailure(path, errno);
  if (S_ISDIR(status.st_mode)) return ReadFailure(path, EISDIR);  // what reading it would say
  if (!S_ISREG(status.st_mode)) {
    return {JsonDocument{}, "failed to parse json file: " + path + ". Error: read " + path +
                                ": Not a regular file"};
  }
  std::string content;
  if (int error = ReadToEnd(fd, status.st_size, content)) return ReadFailure(path, error);
  return ParseJsonText(content);
}

}  // namespace

Result<JsonDocument> ParseJSON(const std::string& path) {
  // Opening does not wait for a writer of a FIFO, nor make a terminal the
  // process's own; reading it never starts.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int error = errno;
    return {JsonDocument{}, {"parseJSON: " + ErrnoText("open", path, error), KindOf(error)}};
  }
  Result<JsonDocument> result = ReadAndParse(fd, path);
  close(fd);  // a failed close changes nothing about what was read
  return result;
}

}  // namespace zemutils
