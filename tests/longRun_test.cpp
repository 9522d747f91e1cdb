// Thousands of status cycles: memory, descriptors and leaks stay where they
// were after the first cycles, and a large text's memory goes back. The sleeps are shortened to a 20000th. And a
// decade of the calendar under a clock that advances with each sleep.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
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
  if (Emulated()) GTEST_SKIP() << "the figures would be the emulator's";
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
  if (Emulated()) GTEST_SKIP() << "valgrind runs this machine's binaries only";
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

// ---- A decade ------------------------------------------------------------------

// Ten years of 365.25 days, in seconds.
constexpr long long kDecade = 10LL * 36525 * 86400 / 100;
// 2030-01-01 00:00:00 UTC: the decade runs across 2038-01-19 03:14:07.
constexpr long long kSoakStart = 1893456000;
constexpr long long kPast2038 = 2147483647;

// The status cycles of the decade: TOLVIK_SOAK_CYCLES, or a sample of it.
long long SoakCycles() {
  const char* chosen = std::getenv("TOLVIK_SOAK_CYCLES");
  if (chosen != nullptr && std::atoll(chosen) > 0) return std::atoll(chosen);
  return Emulated() ? 2000 : 20000;
}

// "YYYY-MM-DD hh:mm:ss" read as that time in UTC; -1 when it is not one.
long long SecondsOf(const std::string& stamp) {
  std::tm parts{};
  if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
    return -1;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<long long>(timegm(&parts));
}

// What the process holds now: resident memory (not its peak), the size of
// its heap mapping and its lasting descriptors.
struct Holdings {
  long residentKb = -1;
  long long heapBytes = 0;
  std::set<std::string> descriptors;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings held;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream status(ReadFile(proc + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) held.residentKb = std::stol(line.substr(6));
  }
  std::istringstream maps(ReadFile(proc + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0;
    if (line.find("[heap]") != std::string::npos &&
        std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2) {
      held.heapBytes += static_cast<long long>(end - start);
    }
  }
  held.descriptors = FiguresOf(pid).descriptors;
  return held;
}

// A configuration of about `size` bytes whose data is `text`.
std::string SoakConfiguration(size_t size, const std::string& text) {
  std::string config = R"({"debugLevel":1,"data":")" + text + R"(","fill":")";
  config.append(size > config.size() + 2 ? size - config.size() - 2 : 0, 'x');
  return config + "\"}";
}

// The service through ten years of the calendar: every sleep moves its clock
// on by a tenth of a decade's share, while configurations of every size of
// the settings' table (a megabyte too), edits at every cycle and two time
// zones come and go, round after round. Every status line's time stamp is
// where the clock put it, in one of the two zones, across 2038-01-19;
// descriptors, and on the host resident memory and the heap, are where they
// were after the first round each time the round ends on the small file.
// The sample runs SoakCycles() cycles; the whole decade of cycles at 200
// times the 2-second period is one command away:
//   TOLVIK_SOAK_CYCLES=1578000 build/tests/longRun_test --gtest_filter='*Decade*'
TEST_F(LongRunTest, ADecadeUnderAnAdvancingClockStaysRightAndFlat) {
  const long long cycles = SoakCycles();
  const long long advance = (kDecade + cycles - 1) / cycles;
  const std::string zones = dir.path + "/zones";
  std::filesystem::create_directory(zones);
  auto zone = [&](const char* name) {
    std::filesystem::copy_file(std::string("/usr/share/zoneinfo/") + name, zones + "/new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(zones + "/new", zones + "/localtime");
  };
  zone("Etc/UTC");
  Config(SoakConfiguration(40, "start"));
  const long long realStart = static_cast<long long>(std::time(nullptr));
  auto run = Start({.sandboxOptions = {"--tmpfs", "/etc", "--bind", zones, "/zones", "--symlink",
                                       "/zones/localtime", "/etc/localtime", "--unsetenv", "TZ"},
                    .environment = {{"FASTCLOCK_SCALE", "20000"},
                                    {"FASTCLOCK_EPOCH", std::to_string(kSoakStart)},
                                    {"FASTCLOCK_ADVANCE", std::to_string(advance)}}});

  // The status lines seen so far, counted as they come, and whether the one
  // awaited has shown.
  size_t seen = 0, statusLines = 0;
  // Waits for a status line of `text` and then for the cycles to reach `until`.
  const auto wait = std::chrono::seconds(std::max<long long>(300, cycles / 200));
  auto showUntil = [&](const std::string& text, size_t until) {
    const std::string line = Status(1, text);
    bool shown = false;
    return run->WaitUntil(
        [&] {
          const Events& events = run->Events();
          for (; seen < events.size(); ++seen) {
            if (events[seen].rfind("[ tolvik ] [ counterStarts: ", 0) != 0) continue;
            ++statusLines;
            shown = shown || events[seen] == line;
          }
          return shown && statusLines >= until;
        },
        wait);
  };

  const size_t sizes[] = {40, 4096, 65535, 65536, 65537, 66000, 192 * 1024, 1 << 20};
  constexpr int kRounds = 10;
  const size_t perRound = static_cast<size_t>(cycles / kRounds);
  std::vector<Holdings> ends;
  for (int round = 0; round < kRounds; ++round) {
    const size_t roundEnd = perRound * static_cast<size_t>(round + 1);
    const std::string name = "r" + std::to_string(round);
    zone(round % 2 == 0 ? "Etc/GMT-14" : "Etc/UTC");
    // Each size settles for a share of the round; the megabyte for a few cycles.
    size_t at = perRound * static_cast<size_t>(round);
    for (size_t size : sizes) {
      at += size == sizes[std::size(sizes) - 1] ? 5 : perRound / 20;
      Config(SoakConfiguration(size, name + "s" + std::to_string(size)));
      ASSERT_TRUE(showUntil(name + "s" + std::to_string(size), at)) << size;
    }
    // An edit at every cycle shown, of the same size each time.
    for (int edit = 0; edit < 20; ++edit) {
      const std::string text = name + "e" + std::to_string(1000 + edit);
      Config(SoakConfiguration(4096, text));
      ASSERT_TRUE(showUntil(text, 0)) << edit;
    }
    // The small file for the rest of the round.
    Config(SoakConfiguration(40, name + "end"));
    ASSERT_TRUE(showUntil(name + "end", roundEnd));
    ends.push_back(HoldingsOf(run->Pid()));
  }
  const long long realElapsed = static_cast<long long>(std::time(nullptr)) - realStart;

  // Each status line's stamp: after k sleeps, kSoakStart + k * advance plus
  // the real time gone by, in UTC or 14 hours ahead.
  long long sleeps = 0, lastLine = 0;
  size_t stamp = 0, checked = 0;
  const Events& events = run->Events();
  const std::vector<std::string>& stamps = run->Stamps();
  for (size_t i = 0; i < events.size() && stamp < stamps.size(); ++i) {
    if (events[i].rfind("#sleep", 0) == 0) {
      ++sleeps;
      continue;
    }
    const long long shown = SecondsOf(stamps[stamp++]);
    if (events[i].rfind("[ tolvik ] [ counterStarts: ", 0) != 0) continue;
    const long long earliest = kSoakStart + sleeps * advance;
    const long long latest = earliest + realElapsed + 2;
    const bool inUtc = shown >= earliest && shown <= latest;
    const bool ahead = shown - 14 * 3600 >= earliest && shown - 14 * 3600 <= latest;
    ASSERT_TRUE(inUtc || ahead) << "line " << i << " after " << sleeps
                                << " sleeps: " << stamps[stamp - 1] << ", " << events[i];
    lastLine = shown;
    ++checked;
  }
  EXPECT_GE(checked, static_cast<size_t>(cycles) - 1);
  EXPECT_GT(lastLine, kPast2038);
  EXPECT_GE(lastLine, kSoakStart + kDecade - 2 * advance);  // 2040

  // Flat from the end of the first round on.
  for (size_t round = 1; round < ends.size(); ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ends[round].descriptors, ends[0].descriptors);
    if (Emulated()) continue;  // an emulator's memory says nothing of the program's
    EXPECT_LE(ends[round].residentKb, ends[0].residentKb + 128);
    EXPECT_LE(ends[round].heapBytes, ends[0].heapBytes + 128 * 1024);
  }
  if (!Emulated()) {
    EXPECT_EQ(ends[0].descriptors, (std::set<std::string>{"0", "1", "2"}));
  }
  run->Kill();
}

// After a text of 4 MiB, then a short one, what the process holds is what a
// short text needs: the file's buffer, the document kept, the status text and
// its line all give the large text's memory back (valgrind's account of the
// heap in use at the end).
TEST_F(LongRunTest, ALargeTextsMemoryIsGivenBackOnceTheTextIsShort) {
  if (Emulated()) GTEST_SKIP() << "valgrind runs this machine's binaries only";
  const std::string large = std::string(size_t{4} << 20, 'x');
  Config(R"({"debugLevel":1,"data":")" + large + "\"}");
  auto run = Start({.wrapper = {"valgrind", "--leak-check=no"},
                    .environment = {{"FASTCLOCK_SCALE", "20000"}}});
  ASSERT_TRUE(run->WaitUntil(
      [&] { return run->Count(Status(1, large)) >= 2; },
      std::chrono::seconds(120)));
  Config(R"({"debugLevel":1,"data":"hello"})");
  ASSERT_TRUE(run->WaitUntil([&] { return run->Count(Status(1, "hello")) >= 5; },
                             std::chrono::seconds(120)));
  run->Signal(SIGTERM);  // valgrind reports as the process ends
  ASSERT_TRUE(run->WaitForExit(std::chrono::seconds(120)));
  const std::regex inUse("in use at exit: ([0-9,]+) bytes");
  long long bytes = -1;
  for (const std::string& event : run->Events()) {
    std::smatch match;
    if (std::regex_search(event, match, inUse)) {
      std::string digits = match[1];
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      bytes = std::stoll(digits);
    }
  }
  ASSERT_GE(bytes, 0) << "no heap summary from valgrind";
  EXPECT_LT(bytes, 1 << 20);
}

}  // namespace
