#include "zemUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileUtils.h"

namespace zemutils {

namespace {

// Appends the rest of the file to `content`; false with errno set on failure.
bool ReadToEnd(int fd, std::string& content) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

Result<JsonDocument> Failure(std::string text) { return {JsonDocument{}, std::move(text)}; }

}  // namespace

Result<JsonDocument> ParseJSON(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure("parseJSON: " + ErrnoText("open", path, errno));
  std::string content;
  bool complete = ReadToEnd(fd, content);
  std::string readError = complete ? std::string() : ErrnoText("read", path, errno);
  close(fd);  // a failed close changes nothing about what was read
  if (!complete) return Failure("failed to parse json file: " + path + ". Error: " + readError);
  try {
    return {JsonDocument{JsonValue::parse(content)}, std::nullopt};
  } catch (const JsonValue::exception& error) {
    return Failure(error.what());
  }
}

}  // namespace zemutils
