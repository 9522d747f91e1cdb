#include "fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "errnoError.h"

namespace zemutils {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Fd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

Fd::~Fd() {
  // Nothing is waiting for the answer here: whatever close says, the
  // descriptor is gone.
  if (fd_ >= 0) close(fd_);
}

Error Fd::Close(std::string_view path) {
  if (close(std::exchange(fd_, -1)) == 0) return std::nullopt;
  return ErrnoError("close", path, errno);
}

}  // namespace zemutils
