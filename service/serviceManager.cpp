#include "serviceManager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "console.h"
#include "zemutils/notify.h"

namespace {

using std::chrono::microseconds;

// What the notifier keeps between calls, for the life of the process (never
// reset).
struct Notifier {
  // READY=1 with its status while the service manager has not taken it:
  // written by notifyReady, emptied (its room given back) by sendPendingReady
  // once it is taken or has failed for good; empty before notifyReady. Sent
  // again as it is, allocating nothing.
  std::string pendingReady;
  // Set by notify at the first failure the console shows (debugLevel): said
  // there once, the service going on regardless.
  bool told = false;
  // The watchdog period, read from the environment by sleepWatched at its
  // first call (a running process's environment does not change): -1 until
  // then, 0 where the service manager watches nothing.
  microseconds watchdog{-1};
};
Notifier notifier;

// One message to the service manager; whether it failed, and how. Nothing is
// allocated but the once-said console line.
zemutils::NotifyOutcome notify(std::string_view message) {
  const zemutils::NotifyOutcome outcome = zemutils::SendNotification(message);
  if (outcome && !notifier.told && debugLevel >= 1) {
    notifier.told = true;
    addLog(appName, zemutils::NotifyText(outcome), 1);
  }
  return outcome;
}

// Sends the pending READY=1 again; it stays pending while the send fails for
// a reason that passes (a full queue, a socket not yet there to take it).
void sendPendingReady() {
  if (notifier.pendingReady.empty()) return;
  const zemutils::NotifyOutcome outcome = notify(notifier.pendingReady);
  if (!outcome || outcome.kind == zemutils::ErrorKind::kUnusable) {
    std::string().swap(notifier.pendingReady);
  }
}

}  // namespace

void notifyStatus(std::string_view text) {
  // As the console writes it: a line feed in it would begin another
  // assignment, and other control bytes would reach a terminal raw.
  (void)notify("STATUS=" + escaped(text));
}

void notifyReady(int64_t count) {
  notifier.pendingReady = "READY=1\nSTATUS=counterStarts: " + std::to_string(count);
  sendPendingReady();
}

void sleepFor(microseconds duration) { std::this_thread::sleep_for(duration); }

void sleepWatched(std::chrono::seconds duration) {
  sendPendingReady();
  if (notifier.watchdog.count() < 0) {
    notifier.watchdog = zemutils::WatchdogPeriod().value_or(microseconds(0));
  }
  if (notifier.watchdog.count() == 0) {
    sleepFor(duration);
    return;
  }
  // Half the period, and never less than a millisecond: a period below 2 ms
  // is kept as well as 1,000 WATCHDOG=1 a second allow, and the loop never
  // spins.
  const microseconds stretch =
      std::max<microseconds>(notifier.watchdog / 2, std::chrono::milliseconds(1));
  for (microseconds left = duration; left.count() > 0;) {
    (void)notify("WATCHDOG=1");
    microseconds step = std::min(left, stretch);
    sleepFor(step);
    left -= step;
  }
}
