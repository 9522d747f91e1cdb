// The settings cache under the configuration lookups: whatever the file
// holds and however it changes, each read gives what a fresh strict read
// gives, a settled file costs no allocation, and memory follows what is kept.
#include "service/settingsCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "allocations.h"
#include "service/utils.h"
#include "testSupport.h"
#include "zemutils/zemUtils.h"

namespace {

using namespace std::string_literals;

using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// A reader of one root member from a file: the one under test, or a faulty
// one to show that the comparison can tell. A string's bytes stay valid
// until the next read.
using MemberReader = Result<JsonView> (*)(const std::string& path, std::string_view key);

// The member `key` of the file at `path`, as the settings lookups read it.
Result<JsonView> Read(const std::string& path, std::string_view key) {
  Result<JsonView> root = ParseJSON(path);
  if (root.error) return root;
  return {zemutils::MemberOf(root.value, key), std::nullopt};
}

// Whether two doubles are the same bits' worth: the same value and sign, or
// both NaN.
bool SameReal(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// What a fresh strict read (the library's ParseJSON, a document of its own)
// finds for `key` in the file at `path`, beside what `reader` finds: empty
// when they agree on the error (text and kind) or on the member (type, each
// view of a number, a string's bytes); else what differs.
std::string Difference(MemberReader reader, const std::string& path, const std::string& key) {
  Result<JsonView> ours = reader(path, key);
  Result<JsonDocument> parsed = zemutils::ParseJSON(path);
  if (ours.error || parsed.error) {
    if (ours.error == parsed.error && ours.error.kind == parsed.error.kind) return "";
    return "error " + ours.error.value_or("(none)") + " against " + parsed.error.value_or("(none)");
  }
  std::optional<JsonValue> theirs = zemutils::TakeRootMember(std::move(parsed.value), key);
  const JsonView member = ours.value;
  if (!theirs) return member.Exists() ? "a member not there" : "";
  if (!member.Exists()) return "missed the member";
  if (member.IsNull() != theirs->IsNull() || member.IsNumber() != theirs->IsNumber() ||
      member.IsString() != theirs->IsString() || member.AsInt64() != theirs->AsInt64() ||
      member.AsUint64() != theirs->AsUint64() || !SameReal(member.AsDouble(), theirs->AsDouble()) ||
      member.AsString() != theirs->AsString() || zemutils::JsonText(member) != zemutils::JsonText(*theirs)) {
    return "another value";
  }
  return "";
}

// A file read is ParseJSON's: the same errors for whatever the path holds.
TEST(SettingsCacheTest, FailsAsTheLibrarysParseJsonDoes) {
  ScratchDir dir;
  std::string file = dir.path + "/file.json";
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.path + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  WriteFile(file, "{\"data\":\"x\"} x");
  for (const std::string& path :
       std::vector<std::string>{dir.path + "/absent", dir.path, fifo, "/dev/null", file, link}) {
    Result<JsonView> ours = ParseJSON(path);
    Result<JsonDocument> theirs = zemutils::ParseJSON(path);
    ASSERT_TRUE(theirs.error) << path;
    EXPECT_EQ(ours.error, theirs.error);
    EXPECT_EQ(ours.error.kind, theirs.error.kind) << path;
    EXPECT_FALSE(ours.value.Exists()) << path;
  }
}

// A faulty reader: the first answer for each name, whatever the file holds
// later (a string's bytes copied).
Result<JsonView> FirstAnswerEver(const std::string& path, std::string_view key) {
  static std::map<std::string, Result<JsonValue>, std::less<>> first;
  auto found = first.find(key);
  if (found == first.end()) {
    Result<JsonView> read = Read(path, key);
    Result<JsonValue> copy{JsonValue(), read.error};
    if (!read.error && read.value.Exists()) {
      copy.value = std::move(zemutils::ParseJsonText(zemutils::JsonText(read.value)).value.root);
    }
    found = first.emplace(std::string(key), std::move(copy)).first;
  }
  if (found->second.error) return {{}, found->second.error};
  return {found->second.value, std::nullopt};
}

// Each step of a configuration changed as a device's tools change it, read
// by `reader` after each: the differences found.
std::vector<std::string> ChangesMissed(MemberReader reader) {
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  enum class How { kRewritten, kReplaced };  // the same file, or another renamed over it
  const struct Step {
    std::string text;
    How how;
  } steps[] = {
      {R"({"debugLevel":1,"data":"abc"})", How::kRewritten},
      {R"({"debugLevel":2,"data":"abc"})", How::kRewritten},  // one byte
      {R"({"debugLevel":2,"data":"abd"})", How::kRewritten},  // the string's, same size
      {R"({"debugLevel":2,"data":"abd"})", How::kReplaced},   // the same bytes, another file
      {R"({"debugLevel":2,"data":"ab\"})", How::kRewritten},  // refused, same size
      {R"({"debugLevel":2,"data":"ab\")", How::kRewritten},   // refused otherwise
      {R"({"debugLevel":2,"data":"abd"})", How::kReplaced},   // valid again
      {R"({"data":"\u00e9\n","debugLevel":-0.5,"a":[1]})", How::kRewritten},  // unescaped
      {R"({"data":"\u00e9\n","debugLevel":-0.5,"a":[2]})", How::kRewritten},
      {R"({"data":"\u00e9\n","debugLevel":-0.5,"b":[2]})", How::kReplaced},  // a name
      {"\xEF\xBB\xBF{\"data\":1}", How::kRewritten},
      {"{\"data\":1}\0x"s, How::kRewritten},
      {"", How::kRewritten},
      {R"({"debugLevel":3,"data":"abd"})", How::kRewritten},
  };
  std::vector<std::string> missed;
  for (const Step& step : steps) {
    if (step.how == How::kRewritten) {
      WriteFile(file, step.text);
    } else {
      WriteFile(file + ".new", step.text);
      if (std::rename((file + ".new").c_str(), file.c_str()) != 0) return {"rename failed"};
    }
    // The status cycle's two lookups, twice, then other names in turn.
    for (const char* key : {"debugLevel", "data", "debugLevel", "data", "a", "b", "", "data"}) {
      std::string difference = Difference(reader, file, key);
      if (!difference.empty())
        missed.push_back(std::string(key) + " in " + step.text + ": " + difference);
    }
  }
  return missed;
}

// The document kept answers again only while the file holds the same bytes:
// each change shows on the very next read, whatever its size or kind, and
// each member name, error included, gets its own answer.
TEST(SettingsCacheTest, AChangedFileShowsOnTheNextRead) {
  std::vector<std::string> missed = ChangesMissed(Read);
  EXPECT_TRUE(missed.empty()) << missed.size() << " missed, first: " << missed.front();
}

TEST(SettingsCacheTest, TheComparisonCatchesAReaderThatMissesAChange) {
  EXPECT_FALSE(ChangesMissed(FirstAnswerEver).empty());
}

// ---- Sizes, edits and memory -----------------------------------------------

// A configuration of exactly `size` bytes (at least 40) with both of the
// status cycle's names: debugLevel `level`, data `text` (three bytes, or
// longer where the size allows), then a filler string.
std::string ConfigurationOf(size_t size, int level = 1, const std::string& text = "abc") {
  std::string start = "{\"debugLevel\":" + std::to_string(level) + ",\"data\":\"" + text +
                      "\",\"fill\":\"";
  start.append(size - start.size() - 2, 'x');
  return start + "\"}";
}

// The status cycle's two lookups of `path`, against a fresh strict read of
// each: the differences found.
std::string CycleDifference(MemberReader reader, const std::string& path) {
  std::string found;
  for (const char* key : {"debugLevel", "data"}) {
    std::string difference = Difference(reader, path, key);
    if (!difference.empty()) found += std::string(key) + ": " + difference + "; ";
  }
  return found;
}

// The allocations of one status cycle's two lookups, whose text is `text`.
size_t AllocationsOfACycle(const std::string& path, std::string_view text = "abc") {
  const size_t before = testing_support::Allocations();
  Result<JsonView> level = Read(path, "debugLevel");
  Result<JsonView> data = Read(path, "data");
  const size_t made = testing_support::Allocations() - before;
  EXPECT_FALSE(level.error || data.error);
  EXPECT_EQ(data.value.AsString(), text);
  return made;
}

// Sets the modification time of `path` to `seconds` since the epoch.
void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// At every size, below, at and above the read buffer's small room (4 KiB),
// the reader's pool chunk (256 KiB) and 64 KiB, and at a megabyte: each read
// gives what a fresh strict read gives; an edit of one byte, one of the same
// size, one with the time put back, and a short text becoming one of the
// size and back each show on the next read; a settled cycle allocates
// nothing, however large the file.
TEST(SettingsCacheTest, EverySizeReadsRightSeesEachEditAndSettlesWithoutAllocating) {
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  for (size_t size : {size_t{40}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65535},
                      size_t{65536}, size_t{65537}, size_t{66000}, size_t{256 * 1024 + 1},
                      size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    const std::string text = ConfigurationOf(size);
    ASSERT_EQ(text.size(), size);
    WriteFile(file, text);
    SetModified(file, 1'000'000);
    EXPECT_EQ(CycleDifference(Read, file), "");
    if (testing_support::AllocationsCounted()) {
      for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(AllocationsOfACycle(file), 0u) << cycle;
    }
    // One byte; the same size; the same size with the time put back.
    std::string edited = ConfigurationOf(size, 2);
    WriteFile(file, edited);
    EXPECT_EQ(CycleDifference(Read, file), "") << "one byte";
    edited[edited.size() - 3] = 'y';
    WriteFile(file, edited);
    EXPECT_EQ(CycleDifference(Read, file), "") << "same size";
    edited[edited.size() - 3] = 'x';
    edited.replace(edited.find("abc"), 3, "abd");
    WriteFile(file, edited);
    SetModified(file, 1'000'000);
    Result<JsonView> data = Read(file, "data");
    ASSERT_FALSE(data.error);
    EXPECT_EQ(data.value.AsString(), "abd") << "time put back";
    EXPECT_EQ(CycleDifference(Read, file), "") << "time put back";
    // The short text becomes one of nearly the file's size, and short again.
    const std::string longText(size - 40, 'y');
    WriteFile(file, ConfigurationOf(size, 1, longText));
    EXPECT_EQ(CycleDifference(Read, file), "") << "long text";
    if (testing_support::AllocationsCounted()) {
      EXPECT_EQ(AllocationsOfACycle(file, longText), 0u) << "long text, settled";
    }
    WriteFile(file, ConfigurationOf(size));
    EXPECT_EQ(CycleDifference(Read, file), "") << "short again";
    if (testing_support::AllocationsCounted()) {
      EXPECT_EQ(AllocationsOfACycle(file), 0u) << "short again, settled";
    }
  }
}

// A faulty reader: the answer for the bytes of a given size, whatever they
// are (a size in place of the bytes).
Result<JsonView> KnownBySize(const std::string& path, std::string_view key) {
  static std::map<std::pair<std::string, size_t>, Result<JsonValue>> known;
  const std::pair<std::string, size_t> name{std::string(key), ReadFile(path).value_or("").size()};
  auto found = known.find(name);
  if (found == known.end()) {
    Result<JsonView> read = Read(path, key);
    Result<JsonValue> copy{JsonValue(), read.error};
    if (!read.error && read.value.Exists()) {
      copy.value = std::move(zemutils::ParseJsonText(zemutils::JsonText(read.value)).value.root);
    }
    found = known.emplace(name, std::move(copy)).first;
  }
  if (found->second.error) return {{}, found->second.error};
  return {found->second.value, std::nullopt};
}

TEST(SettingsCacheTest, TheSizeTableCatchesAReaderThatKnowsTextsBySize) {
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  WriteFile(file, ConfigurationOf(4096));
  EXPECT_EQ(CycleDifference(KnownBySize, file), "");
  WriteFile(file, ConfigurationOf(4096, 2));
  EXPECT_NE(CycleDifference(KnownBySize, file), "");
}

// The heap in use after a cycle of the status lookups of `path`.
size_t HeapAfterACycle(const std::string& path) {
  EXPECT_EQ(CycleDifference(Read, path), "");
  static_cast<void>(Read(path, "debugLevel"));
  static_cast<void>(Read(path, "data"));
  return testing_support::HeapInUse();
}

// Memory goes back: after a configuration of 4 MiB, its text one large
// member, and then a small one, the heap in use is what it was with the
// small one alone (nothing of the large text, its buffer, its document or
// its member, is kept).
TEST(SettingsCacheTest, MemoryGoesBackAfterALargeConfiguration) {
  if (!testing_support::AllocationsCounted())
    GTEST_SKIP() << "the heap is not the C library's here";
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  WriteFile(file, ConfigurationOf(100));
  const size_t small = HeapAfterACycle(file);
  const size_t mebibytes4 = 4 << 20;
  WriteFile(file, ConfigurationOf(mebibytes4, 1, std::string(mebibytes4 - 100, 'y')));
  const size_t large = HeapAfterACycle(file);
  EXPECT_GT(large, small + 2 * mebibytes4 - 64 * 1024);  // about the buffer and the document
  WriteFile(file, ConfigurationOf(100, 2));
  EXPECT_LE(HeapAfterACycle(file), small + 8 * 1024) << "after " << large;
}

// A read that runs short of memory, from its first allocation or only past
// 64 KiB, is a shortage; the same bytes with memory back give the member,
// not the error.
TEST(SettingsCacheTest, AShortageIsNeverKept) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not counted here";
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  const std::string deep = "{\"d\":" + std::string(600, '[') + std::string(600, ']') + ",";
  const struct {
    std::string text;
    size_t refusedFrom;
  } cases[] = {
      {ConfigurationOf(4096), 0},
      {ConfigurationOf(300 * 1024), 64 * 1024},
      {deep + R"("debugLevel":1,"data":"abc"})", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text.substr(0, 30) + " from " + std::to_string(row.refusedFrom));
    // Another text of the same size first, so that the file's buffer is there.
    std::string other = row.text;
    other.replace(other.find("abc"), 3, "abd");
    WriteFile(file, other);
    ASSERT_EQ(CycleDifference(Read, file), "");
    WriteFile(file, row.text);
    testing_support::RefuseAllocationsFrom(row.refusedFrom);
    Result<JsonView> short_ = Read(file, "data");
    testing_support::RefuseAllocationsFrom(SIZE_MAX);
    EXPECT_EQ(short_.error, "out of memory");
    EXPECT_EQ(short_.error.kind, ErrorKind::kShortage);
    for (const char* key : {"data", "debugLevel", "data"}) {
      Result<JsonView> found = Read(file, key);
      ASSERT_FALSE(found.error) << key << ": " << *found.error;
      EXPECT_EQ(found.value.AsString(), key == "data"s ? "abc" : "");
    }
  }
}

// A name the cycle has not asked for, asked while no memory can be had, is
// answered with its own member (or a shortage), never another's.
TEST(SettingsCacheTest, ANewNameAskedWhileMemoryRunsShortGetsItsOwnMember) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not counted here";
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  WriteFile(file, R"({"debugLevel":1,"data":"abc","third":"xyz","fourth":4})");
  ASSERT_EQ(CycleDifference(Read, file), "");
  testing_support::RefuseAllocationsFrom(0);
  Result<JsonView> third = Read(file, "third");
  Result<JsonView> fourth = Read(file, "fourth");
  Result<JsonView> data = Read(file, "data");
  testing_support::RefuseAllocationsFrom(SIZE_MAX);
  ASSERT_FALSE(third.error || fourth.error || data.error);
  EXPECT_EQ(third.value.AsString(), "xyz");
  EXPECT_EQ(fourth.value.AsInt64(), 4);
  EXPECT_EQ(data.value.AsString(), "abc");
  EXPECT_EQ(Difference(Read, file, "third"), "");
}

// Short of memory for a file's bytes, the read fails as the library's
// ParseJSON does, of the kind kShortage.
TEST(SettingsCacheTest, RunningOutOfMemoryIsAShortage) {
  if (!testing_support::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "no limit on the address space holds here";
  }
  ScratchDir dir;
  std::string path = dir.path + "/big.json";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 256 << 20), 0);  // 256 MB, sparse
  close(fd);
  std::string expected =
      "failed to parse json file: " + path + ". Error: read " + path + ": Cannot allocate memory";
  EXPECT_EXIT(
      {
        testing_support::LimitAddressSpace(64 << 20);
        Result<JsonView> found = Read(path, "data");
        std::_Exit(found.error == expected && found.error.kind == ErrorKind::kShortage ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
