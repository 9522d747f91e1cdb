#include "serviceManager.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "zemutils/notify.h"

namespace {

// One message to the service manager; its error, if any. The first failure
// that the console shows (debugLevel) is said there, once for the life of the
// process: the service goes on regardless.
zemutils::Error notify(std::string_view message) {
  static bool told = false;
  zemutils::Error error = zemutils::Notify(message);
  if (error && !told && debugLevel >= 1) {
    told = true;
    addLog(appName, *error, 1);
  }
  return error;
}

// READY=1 with its status while the service manager has not taken it; empty
// before notifyReady, once taken, and once it failed for good.
std::string pendingReady;

// Sends the pending READY=1 again; it stays pending while the send fails for
// a reason that passes (a full queue, a socket not yet there to take it).
void sendPendingReady() {
  if (pendingReady.empty()) return;
  zemutils::Error error = notify(pendingReady);
  if (!error || error.kind == zemutils::ErrorKind::kUnusable) std::string().swap(pendingReady);
}

}  // namespace

void notifyStatus(std::string_view text) {
  // As the console writes it: a line feed in it would begin another
  // assignment, and other control bytes would reach a terminal raw.
  (void)notify("STATUS=" + escaped(text));
}

void notifyReady(int64_t count) {
  pendingReady = "READY=1\nSTATUS=counterStarts: " + std::to_string(count);
  sendPendingReady();
}

void sleepFor(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

void sleepWatched(std::chrono::seconds duration) {
  using std::chrono::microseconds;
  sendPendingReady();
  static const std::optional<microseconds> period = zemutils::WatchdogPeriod();
  if (!period) {
    sleepFor(duration);
    return;
  }
  // A period too short to keep is kept as well as a millisecond allows.
  const microseconds stretch = std::max<microseconds>(*period / 2, std::chrono::milliseconds(1));
  for (microseconds left = duration; left.count() > 0;) {
    (void)notify("WATCHDOG=1");
    microseconds step = std::min(left, stretch);
    sleepFor(step);
    left -= step;
  }
}
