// The settings as the real binary reads them: a configured text there is no
// memory to copy. (The memory a large text held, given back once it is short,
// is looked at by valgrind in longRun_test.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "serviceTest.h"

// Whether the service is built with the address sanitizer, whose own memory
// fits under no address-space limit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVIK_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

// A configuration whose text is `size` bytes of 'x'.
std::string WithTextOf(size_t size) {
  return R"({"debugLevel":1,"data":")" + std::string(size, 'x') + "\"}";
}

// The address space of the service at its peak (VmPeak, bytes), as it runs
// with the sample configuration.
size_t PeakAddressSpace(const ServiceRun& run) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(run.Pid()) + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

class SettingsTest : public ServiceTest {};

// With a text too large to copy (the file's bytes and their document fit
// under the limit, a third copy does not), the status text is the fallback,
// the service goes on, and the count moves by exactly one: whether the text
// is there from the start (before the count is stored) or arrives later.
TEST_F(SettingsTest, ATextThereIsNoMemoryToCopyIsTheFallbackAndEndsNothing) {
  if (Emulated()) GTEST_SKIP() << "the emulator's address space is not the service's";
#ifdef TOLVIK_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's own memory does not fit under an address-space limit";
#endif
  size_t base = 0;
  {
    auto run = StartAndWaitForStatus(1, "hello");
    base = PeakAddressSpace(*run);
  }
  ASSERT_GT(base, 0u);
  const size_t text = size_t{64} << 20;
  const std::string limit = "--as=" + std::to_string(base + text * 5 / 2);
  for (bool fromTheStart : {true, false}) {
    SCOPED_TRACE(fromTheStart ? "from the start" : "arriving later");
    Counter(Stored(41));
    Config(fromTheStart ? WithTextOf(text) : R"({"debugLevel":1,"data":"hello"})");
    auto run = Start({.wrapper = {"prlimit", limit, "--"}});
    if (!fromTheStart) {
      ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
      Config(WithTextOf(text));
    }
    ASSERT_TRUE(run->WaitUntil([&] { return run->Count(Status(42, "dummy")) >= 3; },
                               std::chrono::seconds(60)));
    Config(R"({"debugLevel":1,"data":"hello again"})");
    ASSERT_TRUE(run->WaitForCount(Status(42, "hello again"), 2));
    EXPECT_TRUE(run->Running());
    EXPECT_EQ(ReadFile(counter), Stored(42));
    const Events& events = run->Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& event) {
                              return event.find("counterStarts: ") != std::string::npos &&
                                     event.find("counterStarts: 42, ") == std::string::npos;
                            }),
              0);
  }
}

}  // namespace
