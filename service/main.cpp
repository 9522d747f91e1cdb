// tolvik: counts its own starts in /userpersist/counter.json and reports the
// count with the configured text every two seconds, for as long as it runs.

#include <csignal>
#include <new>
#include <string_view>

#include "serviceManager.h"
#include "utils.h"
#include "zemutils/room.h"

namespace {

// Sets debugLevel and data from the configuration file, read afresh for each;
// anything missing or unusable falls back to 1 and "dummy", silently, and so
// does a text there is no memory to copy: the shortage ends nothing, and the
// next cycle tries again.
void configInitialParameters() {
  using namespace std::string_view_literals;
  Result<int32_t> level = getIntAppConfig("debugLevel"sv);
  debugLevel = level.error ? 1 : level.value;
  // Assigned only where it changed, and in place: a text no longer than the
  // last allocates nothing, and the room of a long one goes back once the
  // text is short again.
  Result<std::string_view> text = getStringAppConfig("data"sv);
  const std::string_view wanted = text.error ? "dummy"sv : text.value;
  if (wanted == data) return;
  try {
    zemutils::AssignFitted(data, wanted);
  } catch (const std::bad_alloc&) {
    // A text this short fits in any room, or in a string's own: no allocation.
    zemutils::AssignFitted(data, "dummy"sv);
  }
}

}  // namespace

int main() {
  // Console writes to a reader that has gone away fail quietly instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  initMessage();
  configInitialParameters();
  countThisStart();
  notifyReady(counterStarts);
  // The count is settled for the life of the process: only the text changes.
  const std::string countText = "counterStarts: " + std::to_string(counterStarts) + ", ";
  for (;;) {
    configInitialParameters();
    addStatusLine(countText, data);
    sleepWatched(statusPeriod);
  }
}
