// Thousands of status cycles: memory, descriptors and leaks stay where they
// were after the first cycles. The sleeps are shortened to a 20000th.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "serviceTest.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

const std::vector<std::pair<std::string, std::string>> kQuickCycles = {
    {"FASTCLOCK_SCALE", "20000"}};

struct Figures {
  long peakResidentKb = -1;
  std::set<std::string> descriptors;  // open at every one of several looks
};

std::set<std::string> OpenDescriptors(const std::string& proc) {
  std::set<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    open.insert(entry.path().filename());
  }
  return open;
}

// The process's own account of itself. A file it has open for the moment
// shows in some looks; one it has left open shows in all of them.
Figures FiguresOf(pid_t pid) {
  Figures figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadFile(proc + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) figures.peakResidentKb = std::stol(line.substr(6));
  }
  figures.descriptors = OpenDescriptors(proc);
  for (int look = 0; look < 50; ++look) {
    std::set<std::string> now = OpenDescriptors(proc), lasting;
    std::set_intersection(figures.descriptors.begin(), figures.descriptors.end(), now.begin(),
                          now.end(), std::inserter(lasting, lasting.end()));
    figures.descriptors = lasting;
  }
  return figures;
}

// Valgrind's account of the descriptors open at exit: from its count up to
// the heap summary that follows it.
std::string DescriptorReport(const Events& events) {
  std::string report;
  bool in = false;
  for (const std::string& event : events) {
    if (event.find("FILE DESCRIPTORS:") != std::string::npos) in = true;
    if (event.find("HEAP SUMMARY:") != std::string::npos) in = false;
    if (in) report += event + "\n";
  }
  return report.empty() ? "no account of descriptors from valgrind" : report;
}

class LongRunTest : public ServiceTest {
 protected:
  // Waits for `cycles` status lines.
  static ::testing::AssertionResult WaitForCycles(ServiceRun& run, size_t cycles) {
    return run.WaitUntil([&] { return run.Count(Status(1, "hello")) >= cycles; },
                         std::chrono::seconds(120));
  }
};

TEST_F(LongRunTest, MemoryAndDescriptorsStayFlatOverThousandsOfCycles) {
  auto run = Start({.environment = kQuickCycles});
  ASSERT_TRUE(WaitForCycles(*run, 300));
  Figures early = FiguresOf(run->Pid());
  ASSERT_TRUE(WaitForCycles(*run, 5000));
  Figures late = FiguresOf(run->Pid());

  EXPECT_GT(early.peakResidentKb, 0);
  EXPECT_EQ(late.peakResidentKb, early.peakResidentKb);
  EXPECT_EQ(early.descriptors, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(late.descriptors, early.descriptors);
}

TEST_F(LongRunTest, NoLeakOrOpenDescriptorUnderValgrind) {
  RunOptions options{
      .wrapper = {"valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                  "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes"},
      .environment = kQuickCycles};
  auto run = Start(options);
  ASSERT_TRUE(WaitForCycles(*run, 500));
  // The configuration is opened every cycle, so a stop may land while it is
  // open. Without it no cycle opens a file: whatever is open at the stop
  // was left open. Its fallbacks show from the next line.
  std::filesystem::remove(appconfig + "/appconfig.json");
  ASSERT_TRUE(run->WaitUntil([&] { return run->Count(Status(1, "dummy")) >= 20; },
                             std::chrono::seconds(120)));
  run->Signal(SIGTERM);  // valgrind reports as the process ends, slowly on a busy machine
  ASSERT_TRUE(run->WaitForExit(std::chrono::seconds(120)));

  auto said = [&](const std::string& text) {
    return std::any_of(run->Events().begin(), run->Events().end(), [&](const std::string& event) {
      return event.find(text) != std::string::npos;
    });
  };
  std::string report = ::testing::PrintToString(run->Events().back());
  EXPECT_TRUE(said("ERROR SUMMARY: 0 errors")) << report;
  EXPECT_TRUE(said("definitely lost: 0 bytes") || said("All heap blocks were freed")) << report;
  EXPECT_FALSE(said("indirectly lost: ") && !said("indirectly lost: 0 bytes")) << report;
  // Standard input, output and error, and nothing else.
  EXPECT_TRUE(said("FILE DESCRIPTORS: 3 open (3 std) at exit.")) << DescriptorReport(run->Events());
}

}  // namespace
