// What the service tells the service manager that started it, where there is
// one (zemutils/notify.h): that this start is counted, what it is doing, that
// it is alive. With no NOTIFY_SOCKET or WATCHDOG_USEC in the environment
// nothing here sends anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// Tells the service manager what the service waits for: "STATUS=" + `text`,
// each line feed in it sent as a space (a line feed would begin another
// assignment in the message).
void notifyStatus(std::string_view text);

// Tells the service manager that this start is counted, `count` being stored
// durably: "READY=1" with "STATUS=counterStarts: " + `count`, in one message.
void notifyReady(int64_t count);

// Blocks the thread for `duration`, resuming after interruptions.
void sleepFor(std::chrono::microseconds duration);

// Sleeps for `duration`. Where the service manager watches the service
// (WATCHDOG_USEC, and WATCHDOG_PID unset or naming this process), sends
// "WATCHDOG=1" before each stretch of the sleep, none longer than half the
// period, so that a loop around it that does nothing else is seen alive at
// least twice per period.
void sleepWatched(std::chrono::seconds duration);
