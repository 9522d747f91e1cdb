// A file descriptor that closes itself.
#pragma once

#include <string_view>

#include "result.h"

namespace zemutils {

// Owns one open descriptor (or none, -1) and closes it once: on destruction,
// when another is moved into it, or by Close. A moved-from Fd owns none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  // The descriptor, or -1; still owned by this object.
  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Closes it now, where a failed close matters (a written file's last chance
  // to report): ErrnoError("close", path, ...) when it failed. Either way the
  // descriptor is gone (Linux frees it even on EINTR) and never closed again.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

}  // namespace zemutils
