// The real binary, started in the sandbox as a device would start it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>

#include "serviceTest.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

TEST_F(ServiceTest, TypicalStartCountsOnFromTheStoredCount) {
  Counter(Stored(41));
  auto run = StartAndWaitForStatus(42, "hello", 2);
  Events expected =
      Concat({Banner(), {kGetting, Status(42, "hello"), kStatusSleep, Status(42, "hello")}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
  EXPECT_EQ(ReadFile(counter), Stored(42));
  EXPECT_FALSE(std::filesystem::exists(counter + ".tmp"));
}

TEST_F(ServiceTest, FirstStartCreatesTheCounterAndRestartsCountOn) {
  {
    auto run = StartAndWaitForStatus(1, "hello");
    Events expected = Concat({Banner(), {kInitializing, Status(1, "hello")}});
    EXPECT_EQ(Head(*run, expected.size()), expected);
  }
  EXPECT_EQ(ReadFile(counter), Stored(1));
  struct stat status {};
  ASSERT_EQ(stat(counter.c_str(), &status), 0);
  mode_t mask = umask(0);  // the service inherits this process's umask
  umask(mask);
  EXPECT_EQ(status.st_mode & 07777, 0644u & ~mask);
  StartAndWaitForStatus(2, "hello");
  StartAndWaitForStatus(3, "hello");
  EXPECT_EQ(ReadFile(counter), Stored(3));
}

TEST_F(ServiceTest, StoredCountsAreTruncatedAndSaturated) {
  struct Case {
    const char* stored;
    long long shown;
  } cases[] = {
      {R"({"counterStarts":5.9})", 6},
      {R"({"counterStarts":-2.5})", -1},
      {R"({"counterStarts":-3,"other":true})", -2},
      {R"({"counterStarts":9223372036854775806})", 9223372036854775807},
      {R"({"counterStarts":9223372036854775807})", 9223372036854775807},
      {R"({"counterStarts":1e300})", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Counter(c.stored);
    StartAndWaitForStatus(c.shown, "hello");
    EXPECT_EQ(ReadFile(counter), Stored(c.shown));
  }
}

TEST_F(ServiceTest, UnusableCounterFileIsResetAndReadAgainAfterTheRetryDelay) {
  // A number too big for a double is not one the reader takes.
  for (const char* stored : {R"({"other":7})", "", "not json", "[41]", R"({"counterStarts":"41"})",
                             R"({"counterStarts":null})", R"({"counterStarts":1e400})"}) {
    SCOPED_TRACE(stored);
    Counter(stored);
    auto run = StartAndWaitForStatus(1, "hello");
    Events expected = Concat({Banner(), {kGetting, kRetrySleep, Status(1, "hello")}});
    EXPECT_EQ(Head(*run, expected.size()), expected);
    EXPECT_EQ(ReadFile(counter), Stored(1));
  }
}

TEST_F(ServiceTest, MissingStorageFolderRetriesTheWriteForever) {
  std::filesystem::remove(userpersist);
  auto run = Start();
  const std::string error =
      "[ addLog ] [ writeJSONErr:open /userpersist/counter.json.tmp: No such file or directory ]";
  ASSERT_TRUE(run->WaitForCount(error, 3));
  Events expected =
      Concat({Banner(), {kInitializing, error, kRetrySleep, error, kRetrySleep, error}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
}

TEST_F(ServiceTest, ReadOnlyStorageKeepsTheStoredCount) {
  Counter(Stored(41));
  auto run = Start({.readOnlyUserpersist = true});
  const std::string error =
      "[ addLog ] [ writeJSONErr:open /userpersist/counter.json.tmp: Read-only file system ]";
  ASSERT_TRUE(run->WaitForCount(error, 2));
  Events expected = Concat({Banner(), {kGetting, error, kRetrySleep, error}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
  EXPECT_EQ(ReadFile(counter), Stored(41));
}

TEST_F(ServiceTest, WriteThatFailsGoesOnOnceTheFaultClears) {
  // A folder where the counter file belongs: unreadable as JSON, and in the
  // way of every write until it is removed.
  std::filesystem::create_directory(counter);
  WriteFile(counter + "/keep", "x");
  auto run = Start();
  const std::string error =
      "[ addLog ] [ writeJSONErr:rename /userpersist/counter.json.tmp /userpersist/counter.json: "
      "Is a directory ]";
  ASSERT_TRUE(run->WaitForCount(error, 2));
  std::filesystem::remove_all(counter);
  ASSERT_TRUE(run->WaitForCount(Status(1, "hello"), 1));
  Events expected = Concat({Banner(), {kGetting, error, kRetrySleep, error, kRetrySleep}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
  EXPECT_EQ(ReadFile(counter), Stored(1));
}

TEST_F(ServiceTest, AnInterruptedWriteLeavesACountThatCountsOn) {
  // What a write cut short by power loss leaves: the old file, and a partial copy beside it.
  Counter(Stored(41));
  WriteFile(counter + ".tmp", "{\"counterSt");
  StartAndWaitForStatus(42, "hello");
  EXPECT_EQ(ReadFile(counter), Stored(42));
  EXPECT_FALSE(std::filesystem::exists(counter + ".tmp"));
}

TEST_F(ServiceTest, ConfigurationGivesTheStatusTextAndFallsBack) {
  struct Case {
    const char* config;  // nullptr: no configuration file
    const char* text;
  } cases[] = {
      {R"({"debugLevel":2.9,"data":5})", "dummy"},
      {R"({"debugLevel":1,"data":""})", ""},
      {R"({"data":"no level"})", "no level"},
      {R"({"debugLevel":"0","data":"level as text"})", "level as text"},
      {R"({"debugLevel":null,"data":"null level"})", "null level"},
      {R"({"debugLevel":1e12,"data":"huge level"})", "huge level"},
      {R"(["debugLevel",0])", "dummy"},
      {"{\"debugLevel\":0,}", "dummy"},
      // Not UTF-8: a stray C1 byte. The file is not read at all, the level included.
      {"{\"debugLevel\":0,\"data\":\"\x9b[2J\"}", "dummy"},
      {nullptr, "dummy"},
  };
  long long count = 0;
  std::string emptyTextLine;  // the service's status line for the empty text
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no file");
    std::filesystem::remove(appconfig + "/appconfig.json");
    if (c.config) Config(c.config);
    auto run = StartAndWaitForStatus(++count, c.text);
    EXPECT_EQ(run->Console().at(5), Status(count, c.text));
    if (*c.text == '\0') emptyTextLine = run->Console().at(5);
  }
  // An empty text leaves the comma and space before the closing bracket.
  EXPECT_EQ(emptyTextLine, "[ tolvik ] [ counterStarts: 2,  ]");
}

TEST_F(ServiceTest, DebugLevelBelowOneSilencesAllButTheBanner) {
  for (const char* config : {R"({"debugLevel":0})", R"({"debugLevel":-1,"data":"x"})",
                             R"({"debugLevel":0.9})", R"({"debugLevel":-1e12})"}) {
    SCOPED_TRACE(config);
    std::filesystem::remove(counter);
    Config(config);
    auto run = Start();
    ASSERT_TRUE(run->WaitForCount(kStatusSleep, 3));
    EXPECT_EQ(run->Console(), Banner());
    EXPECT_EQ(ReadFile(counter), Stored(1));
  }
}

TEST_F(ServiceTest, ConfigurationEditsTakeEffectWithoutRestart) {
  Config(R"({"debugLevel":1,"data":"one"})");
  auto run = StartAndWaitForStatus(1, "one");
  Config(R"({"debugLevel":1,"data":"two"})");
  ASSERT_TRUE(run->WaitForCount(Status(1, "two"), 1));

  Config(R"({"debugLevel":0,"data":"three"})");
  // A refresh that began before the edit may still write one line.
  ASSERT_TRUE(run->WaitForCount(kStatusSleep, run->Count(kStatusSleep) + 1));
  size_t lines = run->Console().size();
  ASSERT_TRUE(run->WaitForCount(kStatusSleep, run->Count(kStatusSleep) + 3));
  EXPECT_EQ(run->Console().size(), lines);
  EXPECT_EQ(run->Count(Status(1, "three")), 0u);

  Config(R"({"debugLevel":1,"data":"four"})");
  EXPECT_TRUE(run->WaitForCount(Status(1, "four"), 2));
}

TEST_F(ServiceTest, KeepsRunningWhenItsConsoleHasNoReader) {
  auto run = StartAndWaitForStatus(1, "hello");
  run->CloseOutput();
  // Many status periods at the shortened clock; an unhandled SIGPIPE would end it on the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(run->Running());
}

TEST_F(ServiceTest, TermIntAndHupEndItAndTheNextStartCountsOn) {
  long long count = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto run = StartAndWaitForStatus(++count, "hello");
    run->Signal(signal);
    EXPECT_TRUE(run->WaitForExit());
    EXPECT_EQ(ReadFile(counter), Stored(count));
  }
}

TEST_F(ServiceTest, ArgumentsAreIgnoredAndAStartWithThemCounts) {
  Counter(Stored(41));
  // "$@" is the service (behind the emulator, if any).
  auto run = Start({.wrapper = {"/bin/sh", "-c", "exec \"$@\" --version --help -x", "sh"}});
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(Head(*run, 6), Concat({Banner(), {kGetting, Status(42, "hello")}}));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(ServiceTest, TimeStampsAreInTheLocalTimeZone) {
  struct Case {
    const char* zone;
    long long offset;  // seconds ahead of UTC
  } cases[] = {{"UTC0", 0}, {"<+14>-14", 14 * 3600}, {"<-0930>9:30", -(9 * 3600 + 1800)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    long long before = Now();
    auto run = Start({.environment = {{"TZ", c.zone}}});
    ASSERT_TRUE(run->WaitUntil([&] { return !run->Stamps().empty(); }));
    long long after = Now();
    std::string stamp = run->Stamps().front();
    bool matches = false;
    for (long long when = before; when <= after; ++when)
      matches |= stamp == Stamp(when + c.offset, Zone::kUtc);
    EXPECT_TRUE(matches) << stamp;
  }
}

TEST_F(ServiceTest, TimeStampsGoOnPast2038) {
  // 2040-01-01 00:00:00 UTC: beyond what a 32-bit time_t holds.
  auto run = Start({.environment = {{"TZ", "UTC0"}, {"FASTCLOCK_EPOCH", "2208988800"}}});
  ASSERT_TRUE(run->WaitUntil([&] { return !run->Stamps().empty(); }));
  EXPECT_EQ(run->Stamps().front().substr(0, 17), "2040-01-01 00:00:") << run->Stamps().front();
}

#ifdef TOLVIK_STATIC_BINARY
TEST_F(ServiceTest, StaticBinaryCountsAndReports) {
  // Nothing can be preloaded into it: its first status line comes before any sleep.
  Counter(Stored(41));
  auto run = Start({.binary = TOLVIK_STATIC_BINARY});
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  Events expected = Concat({Banner(), {kGetting, Status(42, "hello")}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
  EXPECT_EQ(ReadFile(counter), Stored(42));
}
#endif

}  // namespace
