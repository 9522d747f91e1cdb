#include "serviceManager.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "console.h"
#include "zemutils/notify.h"

namespace {

// One message to the service manager. The first that fails is said on the
// console, once for the life of the process: the service goes on regardless.
void notify(std::string_view message) {
  static bool told = false;
  zemutils::Error error = zemutils::Notify(message);
  if (!error || told) return;
  told = true;
  addLog(appName, *error, 1);
}

}  // namespace

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=" + std::string(text);
  std::replace(message.begin(), message.end(), '\n', ' ');
  notify(message);
}

void notifyReady(int64_t count) {
  notify("READY=1\nSTATUS=counterStarts: " + std::to_string(count));
}

void sleepFor(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

void sleepWatched(std::chrono::seconds duration) {
  using std::chrono::microseconds;
  static const std::optional<microseconds> period = zemutils::WatchdogPeriod();
  if (!period) {
    sleepFor(duration);
    return;
  }
  // A period too short to keep is kept as well as a millisecond allows.
  const microseconds stretch = std::max<microseconds>(*period / 2, std::chrono::milliseconds(1));
  for (microseconds left = duration; left.count() > 0;) {
    notify("WATCHDOG=1");
    microseconds step = std::min(left, stretch);
    sleepFor(step);
    left -= step;
  }
}
