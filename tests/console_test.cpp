// The console as an operator reads it: one line per message whatever the
// configured text holds, written whole to a slow reader, in the zone the
// device is set to at that moment. The real binary, in the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "serviceTest.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

// Whether `stamp` is the UTC stamp of a second from `from` to `to`, moved by
// `offset` seconds (the zone's).
bool StampedAt(const std::string& stamp, long long offset, long long from, long long to) {
  for (long long when = from; when <= to; ++when) {
    if (stamp == Stamp(when + offset, Zone::kUtc)) return true;
  }
  return false;
}

TEST_F(ServiceTest, ControlBytesInTheTextCannotForgeLinesOrReachTheTerminal) {
  // A line feed and a forged line, an escape sequence, DEL, a backslash, UTF-8,
  // the C1 control sequence introducer, escaped and raw.
  Config(
      R"({"data":"a\n[ 2026-01-01 00:00:00 ] [ addLog ] [ writeJSONErr:forged ]\u001b[31mred\u007f\\ \u00e9\t\u0000\u009b2J)"
      "\xc2\x9b"
      R"(0m"})");
  auto run = Start();
  const std::string shown =
      "a\\x0a[ 2026-01-01 00:00:00 ] [ addLog ] [ writeJSONErr:forged ]\\x1b[31mred\\x7f\\ "
      "\xc3\xa9\\x09\\x00\\xc2\\x9b2J\\xc2\\x9b0m";
  ASSERT_TRUE(run->WaitForCount(Status(1, shown), 2));
  EXPECT_EQ(Head(*run, 6), Concat({Banner(), {kInitializing, Status(1, shown)}}));
}

TEST_F(ServiceTest, LongLinesReachASlowReaderWhole) {
  const std::string text(1 << 20, 'x');
  Config(R"({"data":")" + text + R"("})");
  auto run = Start();
  ASSERT_TRUE(run->WaitForCount(kInitializing, 1));
  const pid_t service = run->Pid();
  const std::string line = Status(1, text);
  // Stopped and continued again and again while it writes: each stop cuts a
  // write to the pipe short.
  int reads = 0;
  ASSERT_TRUE(run->WaitUntil([&] {
    if (++reads % 8 == 0) {
      kill(service, SIGSTOP);
      kill(service, SIGCONT);
    }
    return run->Count(line) >= 2;
  }));
  for (const std::string& event : run->Events()) {
    EXPECT_EQ(event.rfind("MALFORMED", 0), std::string::npos) << event.substr(0, 200);
  }
}

// A console whose descriptor does not block (a pipe so set by its reader):
// the service waits for it to take more, up to five seconds a line.
TEST_F(ServiceTest, AConsoleThatDoesNotBlockGetsEveryLineWholeFromASlowReader) {
  const std::string text(200000, 'x');
  Config(R"({"data":")" + text + R"("})");
  auto run = Start({.nonBlockingOutput = true});
  // A reader that takes a pipe's worth at a time, and pauses in between.
  ASSERT_TRUE(run->WaitUntil([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return run->Count(Status(1, text)) >= 5;
  }));
  for (const std::string& event : run->Console()) {
    EXPECT_EQ(event.rfind("MALFORMED", 0), std::string::npos) << event.substr(0, 200);
  }
}

TEST_F(ServiceTest, AConsoleReaderThatTakesNothingCostsLinesNeverTheLoop) {
  const std::string text(200000, 'x');
  Config(R"({"data":")" + text + R"("})");
  // No sleep trace on this console: nothing but the service's own lines.
  auto run =
      Start({.sandboxOptions = {"--unsetenv", "FASTCLOCK_TRACE"}, .nonBlockingOutput = true});
  ASSERT_TRUE(run->WaitForCount(kInitializing, 1));
  // Longer than the service waits for a line.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  ASSERT_TRUE(run->WaitForCount(Status(1, text), 3));
  // A line given up part way is ended there: no line starts inside another.
  const std::string start = "[ tolvik ] [ counterStarts: 1, xxx";
  size_t cut = 0;
  for (const std::string& event : run->Events()) {
    if (event.rfind("MALFORMED: ", 0) != 0) continue;
    ++cut;
    // "MALFORMED: [ YYYY-MM-DD hh:mm:ss ] " and the start of a status line, once.
    EXPECT_EQ(event.find(start), 35u) << event.substr(0, 200);
    EXPECT_EQ(event.find("] [ tolvik ] [", 35), std::string::npos) << event.substr(0, 200);
  }
  EXPECT_GE(cut, 1u) << "no line was given up";
}

TEST_F(ServiceTest, AChangedTimeZoneShowsFromTheNextLine) {
  // /etc/localtime as a link into a folder of the test's, where the zone file
  // is changed as a device's settings tool or an operator does: replaced, or
  // rewritten in place keeping its modification time, as `cp -p` of another
  // zone does (a distribution's zone files all share one time).
  const std::string zones = dir.path + "/zones";
  const std::string zone = zones + "/localtime";
  std::filesystem::create_directory(zones);
  const std::string utcPlus14 = "/usr/share/zoneinfo/Etc/GMT-14";
  const std::string utcMinus12 = zones + "/GMT+12";
  std::filesystem::copy_file("/usr/share/zoneinfo/Etc/GMT+12", utcMinus12);
  const timespec kept[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, utcMinus12.c_str(), kept, 0), 0);
  struct Case {
    std::string name;
    std::function<void()> change;  // from UTC+14 to UTC-12
  } cases[] = {
      {"renamed over",
       [&] {
         std::filesystem::copy_file(utcMinus12, zones + "/new");
         std::filesystem::rename(zones + "/new", zone);
       }},
      {"cp -p", [&] { ASSERT_EQ(std::system(("cp -p " + utcMinus12 + " " + zone).c_str()), 0); }},
      {"rewritten, its time put back",
       [&] {
         WriteFile(zone, ReadFile(utcMinus12).value_or(""));
         ASSERT_EQ(utimensat(AT_FDCWD, zone.c_str(), kept, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(zone);
    std::filesystem::remove(counter);
    std::filesystem::copy_file(utcPlus14, zone);
    ASSERT_EQ(utimensat(AT_FDCWD, zone.c_str(), kept, 0), 0);
    auto run =
        Start({.sandboxOptions = {"--tmpfs", "/etc", "--bind", zones, "/zones", "--symlink",
                                  "/zones/localtime", "/etc/localtime", "--unsetenv", "TZ"}});
    long long before = Now();
    ASSERT_TRUE(run->WaitForCount(Status(1, "hello"), 1));
    EXPECT_TRUE(StampedAt(run->Stamps().back(), 14 * 3600, before - 1, Now()))
        << run->Stamps().back();

    c.change();
    size_t lines = run->Stamps().size();
    ASSERT_TRUE(run->WaitUntil([&] { return run->Stamps().size() >= lines + 2; }));
    before = Now();
    ASSERT_TRUE(run->WaitUntil([&] { return run->Stamps().size() >= lines + 3; }));
    EXPECT_TRUE(StampedAt(run->Stamps().back(), -12 * 3600, before - 1, Now()))
        << run->Stamps().back();
  }
}

// A zone file that cannot be read as one (a FIFO, a terminal, a device with
// nothing to read) is not read at all: the lines go on in UTC while it is
// there, whether it was there from the start or replaced the zone file during
// a cycle, and the zone shows again from the line after a file returns. The
// same for the file that TZ names.
TEST_F(ServiceTest, AZoneFileThatIsNoFileLeavesTheLinesInUtcAndNeverStopsThem) {
  const std::string zones = dir.path + "/zones";
  const std::string zone = zones + "/localtime";
  std::filesystem::create_directory(zones);
  // Each puts something new at the zone's place at once, as a rename does.
  auto file = [&](const std::string& source) {
    return [&, source] {
      std::filesystem::copy_file(source, zones + "/new");
      std::filesystem::rename(zones + "/new", zone);
    };
  };
  auto fifo = [&] {
    ASSERT_EQ(mkfifo((zones + "/new").c_str(), 0644), 0);
    std::filesystem::rename(zones + "/new", zone);
  };
  auto link = [&](const std::string& target) {
    return [&, target] {
      ASSERT_EQ(symlink(target.c_str(), (zones + "/new").c_str()), 0);
      std::filesystem::rename(zones + "/new", zone);
    };
  };
  const auto plus14 = file("/usr/share/zoneinfo/Etc/GMT-14");
  const auto minus12 = file("/usr/share/zoneinfo/Etc/GMT+12");
  const auto terminal = link("/dev/ptmx");  // a new terminal, nothing to read
  const auto device = link("/dev/null");
  constexpr long long kHour = 3600;
  struct Step {
    std::function<void()> change;
    long long offset;  // of the lines after it, from UTC
  };
  struct Case {
    std::string name;
    std::string tz;  // TZ in the service's environment; empty: unset
    std::vector<Step> steps;
  } cases[] = {
      {"a FIFO from the start", "", {{fifo, 0}, {plus14, 14 * kHour}}},
      {"a terminal from the start", "", {{terminal, 0}, {plus14, 14 * kHour}}},
      {"a device from the start", "", {{device, 0}, {plus14, 14 * kHour}}},
      {"a FIFO replacing the file", "", {{plus14, 14 * kHour}, {fifo, 0}, {minus12, -12 * kHour}}},
      {"a terminal replacing the file",
       "",
       {{plus14, 14 * kHour}, {terminal, 0}, {minus12, -12 * kHour}}},
      {"TZ naming a FIFO", ":/zones/localtime", {{fifo, 0}, {plus14, 14 * kHour}}},
      {"TZ naming a file replaced by a terminal",
       ":/zones/localtime",
       {{plus14, 14 * kHour}, {terminal, 0}, {minus12, -12 * kHour}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(zone);
    std::filesystem::remove(counter);
    c.steps[0].change();
    RunOptions options{.sandboxOptions = {"--tmpfs", "/etc", "--bind", zones, "/zones",
                                          "--symlink", "/zones/localtime", "/etc/localtime"}};
    if (c.tz.empty()) {
      options.sandboxOptions.insert(options.sandboxOptions.end(), {"--unsetenv", "TZ"});
    } else {
      options.environment.emplace_back("TZ", c.tz);
    }
    auto run = Start(options);
    long long before = Now();
    ASSERT_TRUE(run->WaitForCount(Status(1, "hello"), 1));
    EXPECT_TRUE(StampedAt(run->Stamps().back(), c.steps[0].offset, before - 1, Now()))
        << run->Stamps().back();
    for (size_t step = 1; step < c.steps.size(); ++step) {
      SCOPED_TRACE(step);
      c.steps[step].change();
      size_t lines = run->Stamps().size();
      ASSERT_TRUE(run->WaitUntil([&] { return run->Stamps().size() >= lines + 2; }));
      before = Now();
      ASSERT_TRUE(run->WaitUntil([&] { return run->Stamps().size() >= lines + 3; }));
      EXPECT_TRUE(StampedAt(run->Stamps().back(), c.steps[step].offset, before - 1, Now()))
          << run->Stamps().back();
    }
  }
}

// A status text too large for the memory the service may have: the lines go
// on (the text whole where its line's room cannot be had, written in pieces;
// the fallback where the text itself cannot be had), and the start is
// counted once.
TEST_F(ServiceTest, ATextTooLargeForTheMemoryLeftNeverEndsTheService) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's own memory does not fit under an address-space limit";
#endif
#endif
  if (Emulated()) GTEST_SKIP() << "the limit would hold the emulator, not the service";
  // 4 MiB of tabs: 16 MiB escaped, a line's room the limits below cannot give.
  std::string json;
  for (int i = 0; i < (4 << 20); ++i) json += "\\t";
  Config(R"({"debugLevel":1,"data":")" + json + R"("})");
  std::string shown;
  for (int i = 0; i < (4 << 20); ++i) shown += "\\x09";
  const std::string whole = Status(42, shown);
  const std::string fallback = Status(42, "dummy");
  for (int mebibytes : {24, 30}) {
    SCOPED_TRACE(mebibytes);
    Counter(Stored(41));
    RunOptions options{.wrapper = {"prlimit", "--as=" + std::to_string(mebibytes << 20), "--"}};
    auto run = Start(options);
    ASSERT_TRUE(run->WaitUntil([&] { return run->Count(whole) + run->Count(fallback) >= 3; }));
    EXPECT_EQ(ReadFile(counter), Stored(42));
    EXPECT_TRUE(run->Running());
    for (const std::string& event : run->Console()) {
      EXPECT_TRUE(event.rfind("[ tolvik ] [ ", 0) == 0 || event.rfind("[ addLog ] [ ", 0) == 0)
          << event.substr(0, 200);
    }
  }
}

}  // namespace
