// Runs in the sandbox: /appconfig and /userpersist are fresh scratch folders
// and sleeps are shortened.
#include "service/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "allocations.h"
#include "testSupport.h"

namespace {

using testing_support::CaptureStdout;
using testing_support::ParseConsoleLine;
using testing_support::ReadFile;
using testing_support::WriteFile;

// The conversions are expected to clamp to these limits, and the stored count and the log level
// are tried at them too.
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// The tests built on this share the program's globals and its two device folders, so each begins
// with empty folders, a count of 0, debugLevel 1 and no data, whatever the test before it left
// behind.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests empty /appconfig and /userpersist: only ever the sandbox's.
    const char* scratch = std::getenv("TOLVIK_SCRATCH_DEVICE");
    // A failed assertion leaves SetUp at once, before a folder is emptied, and GoogleTest then
    // skips the test's body. The null check must come first, because a std::string may not be
    // built from a null pointer.
    ASSERT_TRUE(scratch != nullptr && std::string(scratch) == "1")
        << "refusing to touch /appconfig and /userpersist: TOLVIK_SCRATCH_DEVICE=1 is not set, "
           "so this is not the sandbox with scratch device folders (scripts/sandbox "
           "--scratch-device)";
    testing_support::EmptyFolder("/appconfig");
    testing_support::EmptyFolder("/userpersist");
    // These are globals of the program and outlive the test that changed them.
    counterStarts = 0;
    debugLevel = 1;
    data.clear();
  }
  static void WriteConfig(const std::string& content) { WriteFile(appConfigPath, content); }
  static void WriteCounter(const std::string& content) { WriteFile(counterFilePath, content); }
};

// ---- Console log ----------------------------------------------------------

TEST(AddLogTest, WritesOneStampedLineWithTagAndMessageAsGiven) {
  debugLevel = 1;
  // The clock may pass into the next second during the call, so the stamp may match the time taken
  // before it or the one taken after it.
  long long before = std::time(nullptr);
  std::string out = CaptureStdout([] { addLog("tag", "a [quoted] \"message\" ", 1); });
  long long after = std::time(nullptr);
  ASSERT_EQ(out.back(), '\n');
  // With the closing newline taken off, a newline still found in the text means that a second line
  // was written.
  out.pop_back();
  ASSERT_EQ(out.find('\n'), std::string::npos);
  auto line = ParseConsoleLine(out);
  ASSERT_TRUE(line) << out;
  EXPECT_EQ(line->tag, "tag");
  EXPECT_EQ(line->message, "a [quoted] \"message\" ");
  EXPECT_TRUE(line->stamp == testing_support::Stamp(before) ||
              line->stamp == testing_support::Stamp(after))
      << line->stamp;
}

TEST(AddLogTest, WritesControlBytesOfTheMessageAsHexEscapes) {
  debugLevel = 1;
  struct Case {
    // A std::string and not a char pointer, so that the NUL in the second case counts as part of
    // the message; its length of 4 is given for the same reason.
    std::string message, shown;
  } cases[] = {
      {"two\nlines", "two\\x0alines"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x01\x1f\t\r", "\\x01\\x1f\\x09\\x0d"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash \xc3\xa9 \x80\xff ~", "back\\slash \xc3\xa9 \x80\xff ~"},  // unchanged
      // C1 controls: CSI, NEL, the first and the last; both of their UTF-8 bytes.
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\x80\xc2\x9f",
       "\\xc2\\x9b"
       "31m \\xc2\\x85 \\xc2\\x80\\xc2\\x9f"},
      // U+00A0 and up, and a lone 0xC2 at the end, go as they are.
      {"\xc2\xa0 \xc2\xbf \xc2", "\xc2\xa0 \xc2\xbf \xc2"},
  };
  for (const Case& c : cases) {
    std::string out = CaptureStdout([&] { addLog("t\n", c.message, 1); });
    // The stamp varies, so the comparison starts past the first "] [ ", which is four characters
    // long. The tag's own newline is expected to come out raw: the escapes apply to the message
    // only.
    EXPECT_EQ(out.substr(out.find("] [ ") + 4), "t\n ] [ " + c.shown + " ]\n") << c.shown;
  }
}

TEST(AddLogTest, WritesOnlyLevelsUpToDebugLevel) {
  struct Case {
    // A line is written when its level is at most debugLevel, and both are signed: at debugLevel
    // -1, level 1 stays silent, while an unsigned comparison would let it through.
    int32_t debugLevel, level;
    bool written;
  } cases[] = {{1, 1, true},
               {2, 1, true},
               {1, 2, false},
               {0, 1, false},
               {-1, 1, false},
               {0, 0, true},
               {kInt32Min, kInt32Min, true}};
  for (const Case& c : cases) {
    debugLevel = c.debugLevel;
    std::string out = CaptureStdout([&] { addLog("t", "m", c.level); });
    EXPECT_EQ(!out.empty(), c.written) << c.debugLevel << " " << c.level;
  }
  // Puts the global back for tests that use no fixture to reset it.
  debugLevel = 1;
}

TEST(InitMessageTest, WritesTheFourBannerLines) {
  debugLevel = 1;
  std::string out = CaptureStdout(initMessage);
  std::vector<std::string> messages;
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    // Each line must parse by itself; the assertion below ends the test at the first that does
    // not, before the empty result is read.
    auto line = ParseConsoleLine(text);
    ASSERT_TRUE(line) << text;
    EXPECT_EQ(line->tag, "tolvik");
    messages.push_back(line->message);
  }
  const std::string rule = "=================================";
  // Comparing the whole list also catches a line too many, one missing or two out of order.
  EXPECT_EQ(messages,
            (std::vector<std::string>{rule, "App name: tolvik", "App version: 1.0.6", rule}));
}

// ---- Conversions ----------------------------------------------------------

// The value that the JSON text `text` holds.
JsonValue Json(const char* text) {
  // An ASSERT cannot be used here, since it returns without a value and this function returns one;
  // a bad text is therefore reported and the function carries on.
  Result<JsonDocument> parsed = zemutils::ParseJsonText(text);
  EXPECT_FALSE(parsed.error) << text;
  // The document is local and ends with this function, so its root is moved out to the caller.
  return std::move(parsed.value.root);
}

// The fraction is dropped toward zero, so -2.9 gives -2 and not -3. A number beyond the range is
// no error but gives the nearer limit: 2147483648 becomes 2147483647.
TEST(InterfaceToIntTest, TruncatesAndClampsNumbersOfEitherForm) {
  struct Case {
    const char* value;  // JSON text
    int32_t expected;
  } cases[] = {
      {"42", 42},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0.5", 0},
      {"-0", 0},
      {"1e12", kInt32Max},
      {"-1e12", kInt32Min},
      {"2147483647.9", kInt32Max},
      {"-2147483648.9", kInt32Min},
      {"2147483648", kInt32Max},
      {"-2147483649", kInt32Min},
      {"18446744073709551615", kInt32Max},
      {"1e308", kInt32Max},
  };
  for (const Case& c : cases) {
    Result<int32_t> result = InterfaceToInt(Json(c.value));
    EXPECT_FALSE(result.error) << c.value;
    EXPECT_EQ(result.value, c.expected) << c.value;
  }
}

TEST(InterfaceToIntTest, RejectsNullAndNonNumbers) {
  struct Case {
    const char* value;  // JSON text
    const char* error;
  } cases[] = {
      {"null", "nil interface"},
      {"\"5\"", "not a float64/int interface"},
      {"true", "not a float64/int interface"},
      {"[1]", "not a float64/int interface"},
      {"{}", "not a float64/int interface"},
  };
  for (const Case& c : cases) {
    // The -1 that comes with an error is also a number a file may hold, so a caller has to look at
    // the error and not at the value.
    EXPECT_EQ(InterfaceToInt(Json(c.value)).value, -1) << c.value;
    EXPECT_EQ(InterfaceToInt(Json(c.value)).error, c.error) << c.value;
    EXPECT_EQ(InterfaceToInt64(Json(c.value)).error, c.error) << c.value;
  }
  EXPECT_EQ(InterfaceToInt(JsonValue()).error, "nil interface");  // no value at all
}

// Whole numbers must not pass through a double on the way: 9007199254740993 would come back as
// 9007199254740992. Numbers written with a point or an exponent are doubles, and near 2^63 those
// lie 1024 apart below it, which is why the greatest one in range is the maximum less 1023.
TEST(InterfaceToInt64Test, KeepsWholeNumbersExactAndSaturates) {
  struct Case {
    const char* value;  // JSON text
    int64_t expected;
  } cases[] = {
      {"5.9", 5},
      {"-2.5", -2},
      {"9223372036854775807", kInt64Max},
      {"-9223372036854775808", kInt64Min},
      {"9007199254740993", 9007199254740993},  // above 2^53, still exact
      {"9223372036854775808", kInt64Max},
      {"9223372036854775808.0", kInt64Max},         // 2^63 as a double: one past the range
      {"9.223372036854775807e18", kInt64Max},       // rounds to 2^63
      {"9223372036854774784.0", kInt64Max - 1023},  // the greatest double below 2^63, exact
      {"-9223372036854775808.0", kInt64Min},        // -2^63 as a double, in the range
      {"18446744073709551615", kInt64Max},
      {"-9223372036854775809", kInt64Min},  // beyond the integers: the nearest double, -2^63
      {"99999999999999999999", kInt64Max},
      {"9.3e18", kInt64Max},
      {"-9.3e18", kInt64Min},
      {"1e300", kInt64Max},
      {"-1e300", kInt64Min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterfaceToInt64(Json(c.value)).value, c.expected) << c.value;
    EXPECT_FALSE(InterfaceToInt64(Json(c.value)).error) << c.value;
  }
}

TEST(InterfaceToStringTest, TakesStringsOnly) {
  EXPECT_EQ(InterfaceToString(Json("\"hello\"")).value, "hello");
  // The length of 3 is needed because a string built from the bare literal would end at the NUL,
  // after "a".
  EXPECT_EQ(InterfaceToString(Json("\"a\\u0000b\"")).value, std::string("a\0b", 3));
  // An empty string is a value like another; only null or no value at all counts as nil.
  EXPECT_FALSE(InterfaceToString(Json("\"\"")).error);
  EXPECT_EQ(InterfaceToString(Json("null")).error, "nil interface");
  EXPECT_EQ(InterfaceToString(JsonValue()).error, "nil interface");
  EXPECT_EQ(InterfaceToString(JsonView()).error, "nil interface");
  for (const char* value : {"5", "false", "[]"}) {
    // Named, so that it outlives the view taken from it, which is still read in the lines that
    // follow.
    const JsonValue json = Json(value);
    Result<std::string_view> result = InterfaceToString(json);
    EXPECT_EQ(result.error, "not a string interface") << value;
    EXPECT_EQ(result.value, "") << value;
  }
}

// A string converted is a view of the value's own bytes, not a copy.
TEST(InterfaceToStringTest, SeesTheStringWhereItLives) {
  const JsonValue json = Json("\"a text longer than a string's own room\"");
  Result<std::string_view> text = InterfaceToString(json);
  // The addresses are compared, not the characters: a copy would hold equal text somewhere else.
  EXPECT_EQ(text.value.data(), json.AsString().data());
}

// ---- Configuration lookups ------------------------------------------------

// The status cycle's two lookups give `level` and `text`, values and errors.
void ExpectLookups(const Result<int32_t>& level, const Result<std::string>& text) {
  // Value and error are both checked because a failed lookup still hands back a fallback: -1 for
  // the number and an empty text for the string.
  Result<int32_t> readLevel = getIntAppConfig("debugLevel");
  EXPECT_EQ(readLevel.value, level.value);
  EXPECT_EQ(readLevel.error, level.error);
  Result<std::string_view> readText = getStringAppConfig("data");
  EXPECT_EQ(readText.value, text.value);
  EXPECT_EQ(readText.error, text.error);
}

// The two lookups fail independently: with "data":5 the level is still read as 2. Names are
// matched with their case, so DebugLevel does not serve for debugLevel, and a valid file that
// holds an array is reported as lacking the key, not as a parse error.
TEST_F(DeviceTest, ConfigLookupsReportTheFirstErrorWithTheirFallback) {
  struct Case {
    const char* config;  // nullptr: no configuration file
    Result<int32_t> level;
    Result<std::string> text;
  } cases[] = {
      {R"({"debugLevel":2.9,"data":"hi"})", {2, {}}, {"hi", {}}},
      {R"({"debugLevel":2,"data":5})", {2, {}}, {"", "not a string interface"}},
      {R"({"debugLevel":"3","data":null})",
       {-1, "not a float64/int interface"},
       {"", "nil interface"}},
      {R"({"DebugLevel":1})",
       {-1, "No debugLevel app config key found"},
       {"", "No data app config key found"}},
      {"[1]", {-1, "No debugLevel app config key found"}, {"", "No data app config key found"}},
      {nullptr,
       {-1, "parseJSON: open /appconfig/appconfig.json: No such file or directory"},
       {"", "parseJSON: open /appconfig/appconfig.json: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no file");
    // The case before has left its file, which the case without one must not find. Removing a file
    // that is not there is no error.
    std::filesystem::remove(appConfigPath);
    if (c.config) WriteConfig(c.config);
    ExpectLookups(c.level, c.text);
  }
}

// The status cycle's lookups see each edit on the very next lookup, however
// little it changes (the same size, one byte), and a file broken and mended.
TEST_F(DeviceTest, ConfigLookupsSeeEachEditOnTheNextLookup) {
  // The order matters, as each case is an edit of the one above. All six texts are 29 bytes long,
  // so a check of the file's size would miss every edit. In the broken one the backslash escapes
  // the closing quote, so the string runs on to the end of the text, at offset 29.
  struct Case {
    const char* config;
    Result<int32_t> level;
    Result<std::string> text;
  } cases[] = {
      {R"({"debugLevel":1,"data":"abc"})", {1, {}}, {"abc", {}}},
      {R"({"debugLevel":2,"data":"abc"})", {2, {}}, {"abc", {}}},
      {R"({"debugLevel":2,"data":"abd"})", {2, {}}, {"abd", {}}},
      {R"({"debugLevel":2,"data":"ab\"})",
       {-1, "Missing a closing quotation mark in string. (offset 29)"},
       {"", "Missing a closing quotation mark in string. (offset 29)"}},
      {R"({"debugLevel":2,"data":"abd"})", {2, {}}, {"abd", {}}},
      {R"({"debugLevel":2,"dat":"abcd"})", {2, {}}, {"", "No data app config key found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteConfig(c.config);
    // The second round looks up an unchanged file, which must give the same values and errors as
    // the first.
    for (int cycle = 0; cycle < 2; ++cycle) {
      ExpectLookups(c.level, c.text);
    }
  }
}

TEST_F(DeviceTest, GetAppConfigReturnsTheMemberAsStoredAndReadsTheFileAnew) {
  WriteConfig(R"({"data":{"nested":[1,2]},"nothing":null})");
  EXPECT_EQ(zemutils::JsonText(GetAppConfig("data").value), R"({"nested":[1,2]})");
  // A member that holds null is found and gives no error, unlike a missing key; it is the
  // conversions that turn null down.
  Result<JsonView> nothing = GetAppConfig("nothing");
  EXPECT_FALSE(nothing.error);
  EXPECT_TRUE(nothing.value.IsNull());
  WriteConfig(R"({"data":"changed"})");
  EXPECT_EQ(zemutils::JsonText(GetAppConfig("data").value), R"("changed")");
}

TEST_F(DeviceTest, GetAppConfigPassesTheParsersErrorOn) {
  // The comma before the brace makes the whole text invalid, so the lookup fails although "data"
  // stands complete before it.
  WriteConfig("{\"data\":\"x\",}");
  Result<JsonView> result = GetAppConfig("data");
  // Without this, two empty errors would compare equal below and the test would pass.
  ASSERT_TRUE(result.error);
  // The reader's own message, passed on unchanged.
  EXPECT_EQ(result.error, zemutils::ParseJsonText("{\"data\":\"x\",}").error);
}

// ---- Start-counter file ---------------------------------------------------

TEST_F(DeviceTest, GetCounterConfigNamesTheCounterFileInItsMessage) {
  WriteCounter(R"({"other":7})");
  // The message says "zem config" where the lookups in the other file say "app config", which
  // tells the two files apart in the log.
  EXPECT_EQ(getCounterConfig("counterStarts").error, "No counterStarts zem config key found");
  EXPECT_EQ(zemutils::JsonText(getCounterConfig("other").value), "7");
}

TEST_F(DeviceTest, GetCountersValuesReadsNumbersTruncated) {
  struct Case {
    const char* stored;
    int64_t expected;
  } cases[] = {
      {R"({"counterStarts":41})", 41},
      {R"({"counterStarts":5.9,"other":1})", 5},
      {R"({"counterStarts":-2.5})", -2},
      {R"({"counterStarts":99999999999999999999})", kInt64Max},
  };
  for (const Case& c : cases) {
    WriteCounter(c.stored);
    // No case expects 123, so a read that reports success without setting the count is caught.
    counterStarts = 123;
    EXPECT_FALSE(getCountersValues().error) << c.stored;
    EXPECT_EQ(counterStarts, c.expected) << c.stored;
  }
}

TEST_F(DeviceTest, GetCountersValuesFailsOnUnusableFilesAndKeepsTheCount) {
  // The first two texts do not parse, the third is no object, the fourth lacks the key, and the
  // rest hold something other than a number under it.
  for (const char* stored : {"", "not json", "[41]", R"({"other":7})", R"({"counterStarts":"41"})",
                             R"({"counterStarts":null})", R"({"counterStarts":true})",
                             R"({"counterStarts":[41]})", R"({"counterStarts":{}})"}) {
    WriteCounter(stored);
    counterStarts = 123;
    EXPECT_TRUE(getCountersValues().error) << stored;
    // A failed read must leave the count in memory alone, so that a bad file cannot replace it.
    EXPECT_EQ(counterStarts, 123) << stored;
  }
}

TEST_F(DeviceTest, StoreWritesTheCountInItsExactForm) {
  for (int64_t count : {int64_t{7}, int64_t{0}, int64_t{-3}, kInt64Max, kInt64Min}) {
    StartRecord record;
    counterStarts = count;
    EXPECT_EQ(storeCountersValues(record), Stored::kDurable);
    // The text must match byte for byte: every digit of the 64-bit limits, no exponent, no spaces
    // and no newline at the end.
    EXPECT_EQ(ReadFile(counterFilePath), "{\"counterStarts\":" + std::to_string(count) + "}");
  }
  // The temporary name must not remain beside the counter once the stores are done.
  EXPECT_FALSE(std::filesystem::exists(counterFilePath + ".tmp"));
}

// One load, its console output and what it found.
struct Load {
  Loaded loaded;
  std::string out;
};
Load LoadOnce(StartRecord& record) {
  Loaded loaded{};
  // The load runs inside the capture, so its result is carried out through the reference.
  std::string out = CaptureStdout([&] { loaded = initialCounterPersistHandle(record); });
  return {loaded, out};
}

TEST_F(DeviceTest, LoadingWithoutACounterFileStartsFromZeroAndWritesNothing) {
  counterStarts = 5;
  StartRecord record;
  Load load = LoadOnce(record);
  // A missing file is an ordinary first start, so it gives kCount with 0 and not kReset; the 5
  // left in memory is dropped.
  EXPECT_EQ(load.loaded, Loaded::kCount);
  EXPECT_EQ(counterStarts, 0);
  EXPECT_NE(load.out.find("] [ addLog ] [ Initializing counter values ]\n"), std::string::npos)
      << load.out;
  // Loading alone creates nothing; the file comes with the first store.
  EXPECT_FALSE(std::filesystem::exists(counterFilePath));
}

TEST_F(DeviceTest, LoadingReadsTheStoredCount) {
  WriteCounter(R"({"counterStarts":41})");
  StartRecord record;
  Load load = LoadOnce(record);
  EXPECT_EQ(load.loaded, Loaded::kCount);
  EXPECT_EQ(counterStarts, 41);
  EXPECT_NE(load.out.find("] [ addLog ] [ Getting stored values ]\n"), std::string::npos)
      << load.out;
  EXPECT_EQ(ReadFile(counterFilePath), R"({"counterStarts":41})");
}

TEST_F(DeviceTest, LoadingAnUnusableFileAsksForAResetAndTheResetIsNoCountOfTheStart) {
  WriteCounter(R"({"other":7})");
  counterStarts = 5;
  StartRecord record;
  // The load only sets the count in memory to 0 and asks for a reset; the file is replaced by the
  // store that follows. As that store leaves placedCount at 0, the later increment still counts
  // this start and takes 0 to 1.
  EXPECT_EQ(LoadOnce(record).loaded, Loaded::kReset);
  EXPECT_EQ(counterStarts, 0);
  EXPECT_EQ(storeCountersValues(record), Stored::kDurable);
  EXPECT_EQ(ReadFile(counterFilePath), R"({"counterStarts":0})");
  EXPECT_EQ(record.placedCount, 0u) << "a reset's 0 is not this start's count";
  // Read again: 0, counted once.
  Load again = LoadOnce(record);
  EXPECT_EQ(again.loaded, Loaded::kCount);
  EXPECT_EQ(counterStarts, 0);
  EXPECT_EQ(again.out.find("Getting stored values"), std::string::npos) << "said once per folder";
  EXPECT_EQ(incrementCounterValues(record), Stored::kDurable);
  EXPECT_EQ(ReadFile(counterFilePath), R"({"counterStarts":1})");
}

// Each case first takes 41 to 42 and places it. Coming back to 42, the start finds its own count
// and leaves it. Finding 90, it counts itself there and writes 91. With no file, the 42 in memory
// is written again, not 43.
TEST_F(DeviceTest, AFolderHoldingThisStartsCountIsNotCountedAgain) {
  struct Case {
    const char* name;
    std::string before;  // what the folder holds when the start comes back to it
    int64_t next;
  } cases[] = {
      {"its own count", R"({"counterStarts":42})", 42},
      {"another count written since", R"({"counterStarts":90})", 91},
      {"no file any more: the count in memory", "", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::EmptyFolder("/userpersist");
    WriteCounter(R"({"counterStarts":41})");
    // A new record stands for a new start; the same one then goes through both loads, since it
    // carries what this start has already placed.
    StartRecord record;
    ASSERT_EQ(LoadOnce(record).loaded, Loaded::kCount);
    ASSERT_EQ(incrementCounterValues(record), Stored::kDurable);
    ASSERT_EQ(record.placedCount, 1u);
    // An empty text here means that the file is removed, not that an empty file is written, which
    // would be an unusable one.
    if (c.before.empty()) {
      std::filesystem::remove(counterFilePath);
    } else {
      WriteCounter(c.before);
    }
    ASSERT_EQ(LoadOnce(record).loaded, Loaded::kCount);
    EXPECT_EQ(incrementCounterValues(record), Stored::kDurable);
    EXPECT_EQ(counterStarts, c.next);
    EXPECT_EQ(ReadFile(counterFilePath), "{\"counterStarts\":" + std::to_string(c.next) + "}");
  }
}

TEST_F(DeviceTest, AShortageOfMemoryIsAFailedLoadOrStoreNeverTheEnd) {
  // Allocations cannot be refused where the sanitizers bring their own allocator, so the test is
  // skipped there.
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "the sanitizers' allocator";
  WriteCounter(R"({"counterStarts":41})");
  StartRecord record;
  ASSERT_EQ(LoadOnce(record).loaded, Loaded::kCount);
  // Room for the console's lines is had before memory runs out; then every
  // allocation fails for a while.
  std::string out = CaptureStdout([] { addLog(counterLogTag, std::string(200, '-'), 1); });
  out += CaptureStdout([&] {
    testing_support::RefuseAllocationsFrom(1);
    Loaded loaded = initialCounterPersistHandle(record);
    // Memory is given back before the check, so that the test framework can allocate. The load
    // must answer kRetry and not kReset: a shortage says nothing about the file, and a reset would
    // throw away the 41 in it.
    testing_support::RefuseAllocationsFrom(SIZE_MAX);
    EXPECT_EQ(loaded, Loaded::kRetry);
  });
  EXPECT_EQ(counterStarts, 41);
  std::atomic<bool> storing{false};
  // Started while memory can still be had, since creating a thread allocates. It is needed because
  // the store blocks this thread while it retries, so another one has to end the shortage.
  std::thread memoryComesBack([&] {
    while (!storing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past a few retries
    testing_support::RefuseAllocationsFrom(SIZE_MAX);
  });
  out += CaptureStdout([&] {
    counterStarts = countedOnce(counterStarts);
    testing_support::RefuseAllocationsFrom(1);
    // Set only after memory is refused. The other way round, the helper could lift the refusal
    // before it was made, and nothing would lift it afterwards.
    storing = true;
    // The store has to outlast the shortage within this one call and then report success, with 42
    // in the file.
    EXPECT_EQ(storeCountersValues(record), Stored::kDurable);
  });
  memoryComesBack.join();
  EXPECT_EQ(ReadFile(counterFilePath), R"({"counterStarts":42})");
  EXPECT_NE(out.find("] [ addLog ] [ readJSONErr:"), std::string::npos) << out;
  EXPECT_NE(out.find("] [ addLog ] [ writeJSONErr:"), std::string::npos) << out;
}

TEST_F(DeviceTest, CounterLinesFollowDebugLevel) {
  // At debugLevel 1 this same load, with no counter file, prints "Initializing counter values"; at
  // 0 it must print nothing.
  debugLevel = 0;
  StartRecord record;
  EXPECT_EQ(LoadOnce(record).out, "");
}

}  // namespace
