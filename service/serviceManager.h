// What the service tells the service manager that started it, where there is
// one (zemutils/notify.h): that this start is counted, what it is doing, that
// it is alive. With no NOTIFY_SOCKET or WATCHDOG_USEC in the environment
// nothing here sends anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// Tells the service manager what the service waits for: "STATUS=" + `text`,
// its control characters escaped as on the console (escaped(), console.h).
void notifyStatus(std::string_view text);

// Tells the service manager that this start is counted, `count` being stored
// durably: "READY=1" with "STATUS=counterStarts: " + `count`, in one message.
// A send that fails for a reason that may pass (zemutils::SendNotification's
// kind other than kUnusable: a full queue, a manager not listening yet, its
// socket not there yet) is sent again before each later sleep of
// sleepWatched until it is taken, and never after; sending it again
// allocates nothing.
void notifyReady(int64_t count);

// Blocks the thread for `duration`, resuming after interruptions.
void sleepFor(std::chrono::microseconds duration);

// Sleeps for `duration`, first sending READY=1 again if it is still pending
// (notifyReady). Where the service manager watches the service
// (WATCHDOG_USEC, and WATCHDOG_PID unset or naming this process), sends
// "WATCHDOG=1" before each stretch of the sleep, none longer than half the
// period, so that a loop around it that does nothing else is seen alive at
// least twice per period; and none shorter than 1 ms, so that a period below
// 2 ms costs at most 1,000 messages a second and never a spinning loop. A
// WATCHDOG_USEC of 0 is no period: nothing is sent.
void sleepWatched(std::chrono::seconds duration);
