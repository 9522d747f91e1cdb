// The service manager's side channels, as systemd documents them: the
// notification socket (sd_notify(3): NOTIFY_SOCKET), the watchdog
// (WATCHDOG_USEC, WATCHDOG_PID) and the journal's stream on standard output
// (systemd.exec(5): JOURNAL_STREAM). Written small here rather than linking
// libsystemd, which Debian ships shared only and which images without systemd
// lack. Each function reads the environment when it is called.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace zemutils {

// What a notification came to: sent (error 0; also when NOTIFY_SOCKET is
// unset or empty and there is nowhere to send), or the error number captured
// at the failing call with its kind. Holds no text, so that a notification
// failing on every cycle allocates nothing.
struct NotifyOutcome {
  int error = 0;
  ErrorKind kind = ErrorKind::kPassing;  // meaningful only with an error
  explicit operator bool() const { return error != 0; }  // true: it failed
};

// Sends `message` ("READY=1", "STATUS=...", "WATCHDOG=1", several joined by
// line feeds) as one datagram to the socket NOTIFY_SOCKET names: a path, or
// with a leading '@' a name in the abstract namespace. Never blocks and never
// allocates: a socket whose queue is full refuses the message. The kinds: a
// name no socket can have (too long, or neither absolute nor abstract:
// ENAMETOOLONG, EAFNOSUPPORT) is kUnusable; a socket not there (ENOENT) is
// kPassing, since the manager may bind it later; every other number is of
// the kind KindOf gives it (a full queue, EAGAIN, passes).
[[nodiscard]] NotifyOutcome SendNotification(std::string_view message);

// "notify " + NOTIFY_SOCKET + ": " + the reason, for a failed `outcome`.
std::string NotifyText(const NotifyOutcome& outcome);

// SendNotification(message), its failure as an Error of NotifyText and its kind.
[[nodiscard]] Error Notify(std::string_view message);

// The watchdog period the service manager asks for: WATCHDOG_USEC, a positive
// decimal number of microseconds, when WATCHDOG_PID is unset or holds this
// process's id. Nothing otherwise, malformed values included.
std::optional<std::chrono::microseconds> WatchdogPeriod();

// True when JOURNAL_STREAM holds "<device>:<inode>" (decimal) of the file that
// descriptor `fd` refers to: the journal is reading it.
bool IsJournalStream(int fd);

}  // namespace zemutils
