// Starts that overlap, as when an init script starts the service beside a
// supervisor that already runs it: each start counts exactly once, each
// instance shows its own count, and the counter file is whole at every moment.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "serviceTest.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

// The count of the first status line seen, once there is one.
std::optional<long long> FirstCount(const ServiceRun& run) {
  static const std::regex status(R"(\[ tolvik \] \[ counterStarts: (-?\d+), hello \])");
  for (const std::string& event : run.Events()) {
    std::smatch match;
    if (std::regex_match(event, match, status)) return std::stoll(match[1]);
  }
  return std::nullopt;
}

TEST_F(ServiceTest, OverlappingStartsEachCountOnce) {
  Counter(Stored(0));
  // The counter file as anyone would read it during the race.
  std::atomic<bool> racing{true};
  std::vector<std::string> broken;
  std::thread sampler([&] {
    while (racing) {
      std::optional<std::string> stored = ReadFile(counter);
      if (!stored || !std::regex_match(*stored, std::regex(R"(\{"counterStarts":\d+\})"))) {
        broken.push_back(stored.value_or("(no file)"));
      }
    }
  });
  long long count = 0;
  for (int round = 0; round < 24; ++round) {
    const int instances = round % 3 == 2 ? 3 : 2;
    SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(instances));
    std::vector<std::unique_ptr<ServiceRun>> runs;
    for (int i = 0; i < instances; ++i) runs.push_back(Start());
    std::set<long long> shown, expected;
    for (auto& run : runs) {
      EXPECT_TRUE(run->WaitUntil([&] { return FirstCount(*run).has_value(); }));
      shown.insert(FirstCount(*run).value_or(-1));
    }
    for (int i = 1; i <= instances; ++i) expected.insert(count + i);
    EXPECT_EQ(shown, expected);
    count += instances;
    EXPECT_EQ(ReadFile(counter), Stored(count));
    if (HasFailure()) break;
  }
  racing = false;
  sampler.join();
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
}

}  // namespace
