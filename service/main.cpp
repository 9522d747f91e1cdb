// tolvik: counts its own starts in /userpersist/counter.json and reports the
// count with the configured text every two seconds, for as long as it runs.

#include <csignal>

#include "serviceManager.h"
#include "utils.h"

namespace {

// Sets debugLevel and data from the configuration file, read afresh for each;
// anything missing or unusable falls back to 1 and "dummy", silently.
void configInitialParameters() {
  Result<int32_t> level = getIntAppConfig("debugLevel");
  debugLevel = level.error ? 1 : level.value;
  // Assigned in place, so that the same text again allocates nothing.
  Result<std::string_view> text = getTextAppConfig("data");
  data.assign(text.error ? "dummy" : text.value);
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
  std::string line;  // kept from cycle to cycle, as the texts in it
  for (;;) {
    configInitialParameters();
    addLog(appName, line.assign(countText).append(data), 1);
    sleepWatched(statusPeriod);
  }
}
