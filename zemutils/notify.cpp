#include "notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errnoError.h"
#include "fd.h"

namespace zemutils {

namespace {

// The environment variable `name`, empty when unset.
std::string_view Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string_view();
}

// The whole of `text` as an unsigned decimal number; nothing for anything
// else (empty, signs, spaces, trailing bytes, too large).
std::optional<uint64_t> Decimal(std::string_view text) {
  uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A NOTIFY_SOCKET that no socket can have: final, whatever the error number.
NotifyOutcome BadName(int error) { return {error, ErrorKind::kUnusable}; }

// A failed call's error number, of its kind for the notification socket:
// a missing socket passes here alone (the counter file's ENOENT is final).
NotifyOutcome Failed(int error) {
  return {error, error == ENOENT ? ErrorKind::kPassing : KindOf(error)};
}

}  // namespace

NotifyOutcome SendNotification(std::string_view message) {
  const std::string_view name = Environment("NOTIFY_SOCKET");
  if (name.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (name[0] == '@') {
    // An abstract name: a leading NUL, and no terminating one.
    if (name.size() > sizeof address.sun_path) return BadName(ENAMETOOLONG);
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else if (name[0] == '/') {
    if (name.size() >= sizeof address.sun_path) return BadName(ENAMETOOLONG);
    std::memcpy(address.sun_path, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    return BadName(EAFNOSUPPORT);
  }
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.IsOpen()) return Failed(errno);
  ssize_t sent;
  do {
    sent = sendto(socket.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Failed(errno);
  return {};
}

std::string NotifyText(const NotifyOutcome& outcome) {
  return ErrnoText("notify", Environment("NOTIFY_SOCKET"), outcome.error);
}

Error Notify(std::string_view message) {
  const NotifyOutcome outcome = SendNotification(message);
  if (!outcome) return std::nullopt;
  return {NotifyText(outcome), outcome.kind};
}

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  std::string_view pid = Environment("WATCHDOG_PID");
  if (!pid.empty() && Decimal(pid) != static_cast<uint64_t>(getpid())) return std::nullopt;
  std::optional<uint64_t> period = Decimal(Environment("WATCHDOG_USEC"));
  if (!period || *period == 0 || *period > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return std::chrono::microseconds(static_cast<int64_t>(*period));
}

bool IsJournalStream(int fd) {
  std::string_view stream = Environment("JOURNAL_STREAM");
  size_t colon = stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::optional<uint64_t> device = Decimal(stream.substr(0, colon));
  std::optional<uint64_t> inode = Decimal(stream.substr(colon + 1));
  struct stat status;
  if (!device || !inode || fstat(fd, &status) != 0) return false;
  return status.st_dev == *device && status.st_ino == *inode;
}

}  // namespace zemutils
