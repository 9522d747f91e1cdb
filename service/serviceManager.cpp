#include "serviceManager.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "utils.h"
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

std::string_view journalPrefix(LinePriority priority) {
  // Standard output stays what it was at start for the life of the process.
  static const bool journal = zemutils::IsJournalStream(STDOUT_FILENO);
  if (!journal) return {};
  switch (priority) {
    case LinePriority::kError:
      return "<3>";
    case LinePriority::kWaiting:
      return "<4>";
    case LinePriority::kInfo:
      break;
  }
  return "<6>";
}

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=" + std::string(text);
  std::replace(message.begin(), message.end(), '\n', ' ');
  notify(message);
}

void notifyReady(int64_t count) {
  notify("READY=1\nSTATUS=counterStarts: " + std::to_string(count));
}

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
