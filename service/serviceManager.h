// What the service tells the service manager that started it, where there is
// one (zemutils/notify.h): that this start is counted, what it is doing, that
// it is alive, and how grave each console line is. With no NOTIFY_SOCKET,
// WATCHDOG_USEC or JOURNAL_STREAM in the environment nothing here sends or
// changes anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// How grave a console line is, as a syslog priority: kError for the store's
// "writeJSONErr:" and "readJSONErr:" lines, kWaiting for its "Waiting for ..."
// lines, kInfo for every other line (the banner and status lines among them).
enum class LinePriority { kError = 3, kWaiting = 4, kInfo = 6 };

// "<3>", "<4>" or "<6>" for `priority` when standard output is the journal's
// stream (JOURNAL_STREAM names it), which takes the prefix for the line's
// priority and strips it; empty everywhere else.
std::string_view journalPrefix(LinePriority priority);

// Tells the service manager what the service waits for: "STATUS=" + `text`,
// each line feed in it sent as a space (a line feed would begin another
// assignment in the message).
void notifyStatus(std::string_view text);

// Tells the service manager that this start is counted, `count` being stored
// durably: "READY=1" with "STATUS=counterStarts: " + `count`, in one message.
void notifyReady(int64_t count);

// Sleeps for `duration`. Where the service manager watches the service
// (WATCHDOG_USEC, and WATCHDOG_PID unset or naming this process), sends
// "WATCHDOG=1" before each stretch of the sleep, none longer than half the
// period, so that a loop around it that does nothing else is seen alive at
// least twice per period.
void sleepWatched(std::chrono::seconds duration);
