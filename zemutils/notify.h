// The service manager's side channels, as systemd documents them: the
// notification socket (sd_notify(3): NOTIFY_SOCKET), the watchdog
// (WATCHDOG_USEC, WATCHDOG_PID) and the journal's stream on standard output
// (systemd.exec(5): JOURNAL_STREAM). Written small here rather than linking
// libsystemd, which Debian ships shared only and which images without systemd
// lack. Each function reads the environment when it is called.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "result.h"

namespace zemutils {

// Sends `message` ("READY=1", "STATUS=...", "WATCHDOG=1", several joined by
// line feeds) as one datagram to the socket NOTIFY_SOCKET names: a path, or
// with a leading '@' a name in the abstract namespace. Never blocks: a socket
// whose queue is full refuses the message. Sends nothing and returns no error
// when NOTIFY_SOCKET is unset or empty. Errors: "notify " + the name + ": " +
// the reason, for a name that is too long or not absolute, or a socket that
// cannot be made, is missing or refuses the message, of the kind KindOf gives
// the error number (a full queue, EAGAIN, passes); a name that cannot be a
// socket's is kUnusable.
[[nodiscard]] Error Notify(std::string_view message);

// The watchdog period the service manager asks for: WATCHDOG_USEC, a positive
// decimal number of microseconds, when WATCHDOG_PID is unset or holds this
// process's id. Nothing otherwise, malformed values included.
std::optional<std::chrono::microseconds> WatchdogPeriod();

// True when JOURNAL_STREAM holds "<device>:<inode>" (decimal) of the file that
// descriptor `fd` refers to: the journal is reading it.
bool IsJournalStream(int fd);

}  // namespace zemutils
