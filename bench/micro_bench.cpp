// Where the time of a status cycle and of the store goes. Runs in the sandbox
// with the sample configuration at /appconfig, the device-wide one at
// /device/appconfig.json, and an empty /userpersist.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "service/utils.h"
#include "zemutils/zemUtils.h"

namespace {

// The two lookups of one settings refresh, settled: the file is read twice,
// parsed never.
void BM_SettingsRefresh(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(getIntAppConfig("debugLevel"));
    benchmark::DoNotOptimize(getStringAppConfig("data"));
  }
}
BENCHMARK(BM_SettingsRefresh);

// One lookup in the device-wide configuration from a fresh strict read:
// read, parsed whole, one member taken out.
void BM_DeviceConfigLookup(benchmark::State& state) {
  for (auto _ : state) {
    Result<JsonDocument> loaded = zemutils::ParseJSON("/device/appconfig.json");
    benchmark::DoNotOptimize(zemutils::TakeRootMember(std::move(loaded.value), "data"));
  }
}
BENCHMARK(BM_DeviceConfigLookup)->Unit(benchmark::kMicrosecond);

// The same lookup as the status cycle makes it, settled: read, compared with
// the bytes kept, the member seen in the document kept.
void BM_DeviceConfigMember(benchmark::State& state) {
  for (auto _ : state) {
    Result<JsonView> root = ParseJSON("/device/appconfig.json");
    benchmark::DoNotOptimize(zemutils::MemberOf(root.value, "data"));
  }
}
BENCHMARK(BM_DeviceConfigMember)->Unit(benchmark::kMicrosecond);

// One status line as the service writes it (to /dev/null): the count's
// prefix is built once, the text is appended per line.
void BM_StatusLine(benchmark::State& state) {
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  debugLevel = 1;
  data = "hello";
  counterStarts = 42;
  const std::string countText = "counterStarts: " + std::to_string(counterStarts) + ", ";
  for (auto _ : state) addLog(appName, countText + data, 1);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
}
BENCHMARK(BM_StatusLine);

// One durable store of the count: dominated by the two syncs.
void BM_Store(benchmark::State& state) {
  counterStarts = 42;
  StartRecord record;
  for (auto _ : state) benchmark::DoNotOptimize(storeCountersValues(record));
}
BENCHMARK(BM_Store)->Unit(benchmark::kMicrosecond);

// One load of the counter file.
void BM_LoadCount(benchmark::State& state) {
  counterStarts = 42;
  StartRecord record;
  benchmark::DoNotOptimize(storeCountersValues(record));
  for (auto _ : state) benchmark::DoNotOptimize(getCountersValues());
}
BENCHMARK(BM_LoadCount);

}  // namespace

BENCHMARK_MAIN();
