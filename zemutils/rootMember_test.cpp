#include "zemutils/rootMember.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "allocations.h"
#include "testSupport.h"
#include "zemutils/zemUtils.h"

namespace zemutils {
namespace {

using namespace std::string_literals;

using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// A reader of one root member from a text: the one under test, or a faulty
// one to show that the comparison can tell.
using MemberReader = Result<JsonMember> (*)(std::string_view text, std::string_view key);

Result<JsonMember> Read(std::string_view text, std::string_view key) {
  return ReadRootMember(text, key);
}

// Whether two doubles are the same bits' worth: the same value and sign, or
// both NaN.
bool SameReal(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// What the reader that builds a document finds, beside what `reader` finds:
// empty when they agree on the error (text and kind) or on the member (type,
// each view of a number, a string's bytes); else what differs.
std::string Difference(MemberReader reader, std::string_view text, const std::string& key) {
  Result<JsonMember> ours = reader(text, key);
  Result<JsonDocument> parsed = ParseJsonText(text);
  if (parsed.error || ours.error) {
    if (ours.error == parsed.error && (!ours.error || ours.error.kind == parsed.error.kind)) {
      return "";
    }
    return "error " + ours.error.value_or("(none)") + " against " + parsed.error.value_or("(none)");
  }
  std::optional<JsonValue> theirs = TakeRootMember(std::move(parsed.value), key);
  const JsonMember& member = ours.value;
  if (!theirs) {
    return member.GetType() == JsonMember::Type::kMissing ? "" : "found a member that is not there";
  }
  if (member.GetType() == JsonMember::Type::kMissing) return "missed the member";
  if (member.IsNull() != theirs->IsNull() || member.IsNumber() != theirs->IsNumber() ||
      member.IsString() != theirs->IsString()) {
    return "another type";
  }
  if (member.AsInt64() != theirs->AsInt64() || member.AsUint64() != theirs->AsUint64() ||
      !SameReal(member.AsDouble(), theirs->AsDouble())) {
    return "another number";
  }
  if (member.AsString() != theirs->AsString()) return "another string";
  return "";
}

std::string Source(const std::string& path) { return *ReadFile(TOLVIK_SOURCE_DIR "/" + path); }

// The texts compared: the fuzzers' seeds, the sample and device-wide
// configurations, and a fixed set of mutations of each.
std::vector<std::string> Texts() {
  std::vector<std::string> bases;
  for (const auto& folder : std::filesystem::directory_iterator(TOLVIK_SOURCE_DIR "/fuzz/seeds")) {
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      bases.push_back(*ReadFile(file.path()));
    }
  }
  bases.push_back(Source("device/appconfig/appconfig.json"));
  bases.push_back(Source("bench/fixture/appconfig/appconfig.json"));
  bases.push_back(Source("bench/fixture-device/appconfig.json"));
  // Members repeated, escaped, of every type, and roots of every kind.
  for (const char* text :
       {R"({"data":"a","debugLevel":1,"data":"b","debugLevel":{"data":2}})",
        R"({"d\u0061ta":"\u00e9\n","debugLevel":-0.0})", R"({"debugLevel":[{"debugLevel":3}]})",
        R"({"debugLevel":true,"data":null})", R"({"debugLevel":-9223372036854775808})",
        R"({"debugLevel":18446744073709551615,"data":"\ud800"})",
        R"({"debugLevel":1.7976931348623157e308,"data":"\uDBFF\uDFFF"})",
        R"({"debugLevel":123456789012345678901234567890123456789012345678901234567890123456789})",
        R"({"debugLevel":1e-400,"data":"x"} )", R"("data")", "[]", "3", "\xEF\xBB\xBF{\"data\":1}",
        "\xEF\xBB{\"data\":1}", "{\"data\":\"\xC0\x80\"}", "{\"data\":\"\xED\xA0\x80\"}"}) {
    bases.push_back(text);
  }
  constexpr char kBytes[] = {'\0', '"', '\\', ',', '}', ']', 'e', '-', '\x80', '\xFF'};
  std::vector<std::string> texts;
  for (const std::string& base : bases) {
    texts.push_back(base);
    // Every position of a short text, some of a longer one, a few of a long one.
    size_t step = base.size() < 1000 ? std::max<size_t>(1, base.size() / 150) : base.size() / 6;
    for (size_t at = 0; at < base.size(); at += step) {
      texts.push_back(base.substr(0, at));
      texts.push_back(base.substr(0, at) + base.substr(at + 1));
      for (char byte : kBytes) {
        std::string changed = base;
        changed[at] = byte;
        texts.push_back(changed);
      }
    }
    texts.push_back(base + std::string(1, '\0'));
    texts.push_back(base + " {}");
  }
  return texts;
}

const std::vector<std::string> kKeys = {"data", "debugLevel", "counterStarts", "a", "d", ""};

// Every text against every key: the differences found.
std::vector<std::string> Differences(MemberReader reader) {
  static const std::vector<std::string> texts = Texts();
  // Under the sanitizers each document costs a mapping of its pool: every
  // fourth text there (the fuzzers go further).
#ifdef TOLVIK_SANITIZED
  constexpr size_t kStride = 4;
#else
  constexpr size_t kStride = 1;
#endif
  std::vector<std::string> found;
  for (size_t i = 0; i < texts.size(); i += kStride) {
    const std::string& text = texts[i];
    // A text refused is refused whatever the key: one key will do.
    bool valid = !ParseJsonText(text).error;
    for (const std::string& key : kKeys) {
      if (!valid && key != kKeys.front()) break;
      std::string difference = Difference(reader, text, key);
      if (!difference.empty()) {
        found.push_back(key + " in " + text.substr(0, 80) + ": " + difference);
      }
    }
  }
  return found;
}

TEST(ReadRootMemberTest, AgreesWithTheDocumentReaderOnSeedsConfigurationsAndMutations) {
  std::vector<std::string> found = Differences(Read);
  EXPECT_TRUE(found.empty()) << found.size() << " differences, first: " << found.front();
  EXPECT_GT(Texts().size(), 5000u);  // the mutations are there
}

// Faults the comparison must catch.
Result<JsonMember> CutAtNul(std::string_view text, std::string_view key) {
  return Read(text.substr(0, std::min(text.find('\0'), text.size())), key);
}
Result<JsonMember> FirstOfRepeatedNames(std::string_view text, std::string_view key) {
  Result<JsonMember> last = Read(text, key);
  // The first member of that name: the text cut after its value ends where a
  // second of the same name would start.
  std::string quoted = "\"" + std::string(key) + "\"";
  size_t second = text.find(quoted, text.find(quoted) + 1);
  if (last.error || second == std::string_view::npos) return last;
  std::string first(text.substr(0, second));
  if (first.back() == ',') first.pop_back();
  first.push_back('}');
  Result<JsonMember> cut = Read(first, key);
  return cut.error ? last : cut;
}

TEST(ReadRootMemberTest, TheComparisonCatchesAFaultyReader) {
  EXPECT_EQ(Difference(Read, "{\"data\":1}\0x"s, "data"), "");
  EXPECT_NE(Difference(CutAtNul, "{\"data\":1}\0x"s, "data"), "");
  EXPECT_EQ(Difference(Read, R"({"data":1,"data":2})", "data"), "");
  EXPECT_NE(Difference(FirstOfRepeatedNames, R"({"data":1,"data":2})", "data"), "");
}

// A text longer than kLongestText is refused unread, as a shortage: no
// number in it reaches the reader's counts (a number of some 2^31 digits, the
// shape of the reader's published flaws, would overflow them).
TEST(ReadRootMemberTest, ATextLongerThanTheLongestIsAShortageUnread) {
  const size_t size = kLongestText + 1;
  // Pages never touched cost nothing: the text is all zero bytes, unread.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "no room for a view of that size here";
  const std::string_view text(static_cast<const char*>(pages), size);
  Result<JsonDocument> parsed = ParseJsonText(text);
  EXPECT_EQ(parsed.error, "out of memory");
  EXPECT_EQ(parsed.error.kind, ErrorKind::kShortage);
  char spare = 0;
  const std::string_view keys[] = {"data"};
  JsonMember found[1];
  Error error = ReadRootMembersInPlace(&spare, text, keys, found);
  EXPECT_EQ(error, "out of memory");
  EXPECT_EQ(error.kind, ErrorKind::kShortage);
  munmap(pages, size);
}

// Nesting of any depth is read, past the reader's bound on recursion too.
TEST(ReadRootMemberTest, NestingOfAnyDepthIsRead) {
  for (size_t depth : {size_t{500}, size_t{600}, size_t{100000}}) {
    std::string text =
        "{\"d\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"data\":1}";
    Result<JsonMember> found = ReadRootMember(text, "data");
    ASSERT_FALSE(found.error) << depth;
    EXPECT_EQ(found.value.AsInt64(), 1);
    text.insert(text.size() / 2, ",");
    EXPECT_EQ(ReadRootMember(text, "data").error, ParseJsonText(text).error) << depth;
  }
}

// A file read is ParseJSON's: the same errors for whatever the path holds.
TEST(ReadRootMemberOfTest, FailsAsParseJsonDoes) {
  ScratchDir dir;
  std::string file = dir.path + "/file.json";
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.path + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  WriteFile(file, "{\"data\":\"x\"} x");
  for (const std::string& path :
       std::vector<std::string>{dir.path + "/absent", dir.path, fifo, "/dev/null", file, link}) {
    Result<JsonMember> ours = ReadRootMemberOf(path, "data");
    Result<JsonDocument> theirs = ParseJSON(path);
    ASSERT_TRUE(theirs.error) << path;
    EXPECT_EQ(ours.error, theirs.error);
    EXPECT_EQ(ours.error.kind, theirs.error.kind) << path;
  }
}

TEST(ReadRootMemberOfTest, ReadsEachFileWholeWhateverTheSizeBefore) {
  ScratchDir dir;
  std::string file = dir.path + "/file.json";
  for (size_t size : {size_t{10}, size_t{192 * 1024}, size_t{10}}) {
    std::string text = "{\"data\":\"" + std::string(size, 'x') + "\"}";
    WriteFile(file, text);
    Result<JsonMember> found = ReadRootMemberOf(file, "data");
    ASSERT_FALSE(found.error);
    EXPECT_EQ(found.value.AsString(), std::string(size, 'x'));
  }
}

// A reader of one root member from a file: the one under test, or a faulty
// one to show that the comparison can tell.
using FileMemberReader = Result<JsonMember> (*)(const std::string& path, std::string_view key);

// What the document reader finds for `key` in the file at `path`, beside what
// `reader` finds: empty when they agree (as Difference, on a file).
std::string FileDifference(FileMemberReader reader, const std::string& path,
                           const std::string& key) {
  Result<JsonMember> ours = reader(path, key);
  Result<JsonDocument> parsed = ParseJSON(path);
  if (ours.error || parsed.error) {
    if (ours.error == parsed.error && ours.error.kind == parsed.error.kind) return "";
    return "error " + ours.error.value_or("(none)") + " against " + parsed.error.value_or("(none)");
  }
  std::optional<JsonValue> theirs = TakeRootMember(std::move(parsed.value), key);
  const JsonMember& member = ours.value;
  if (!theirs) return member.GetType() == JsonMember::Type::kMissing ? "" : "a member not there";
  if (member.IsNull() != theirs->IsNull() || member.IsNumber() != theirs->IsNumber() ||
      member.IsString() != theirs->IsString() || member.AsInt64() != theirs->AsInt64() ||
      !SameReal(member.AsDouble(), theirs->AsDouble()) || member.AsString() != theirs->AsString()) {
    return "another value";
  }
  return "";
}

// A faulty reader: the first answer for each name, whatever the file holds
// later (a string's bytes copied).
Result<JsonMember> FirstAnswerEver(const std::string& path, std::string_view key) {
  static std::map<std::string, std::pair<Result<JsonMember>, std::string>, std::less<>> first;
  auto found = first.find(key);
  if (found == first.end()) {
    Result<JsonMember> read = ReadRootMemberOf(path, key);
    found =
        first.emplace(std::string(key), std::pair{read, std::string(read.value.AsString())}).first;
    if (read.value.IsString()) found->second.first.value = JsonMember::String(found->second.second);
  }
  return found->second.first;
}

// Each step of a configuration changed as a device's tools change it, read
// by `reader` after each: the differences found.
std::vector<std::string> ChangesMissed(FileMemberReader reader) {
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
      std::string difference = FileDifference(reader, file, key);
      if (!difference.empty())
        missed.push_back(std::string(key) + " in " + step.text + ": " + difference);
    }
  }
  return missed;
}

// The bytes last read answer again only while the file holds the same bytes:
// each change shows on the very next read, whatever its size or kind, and
// each member name, error included, gets its own answer.
TEST(ReadRootMemberOfTest, AChangedFileShowsOnTheNextRead) {
  std::vector<std::string> missed = ChangesMissed(ReadRootMemberOf);
  EXPECT_TRUE(missed.empty()) << missed.size() << " missed, first: " << missed.front();
}

TEST(ReadRootMemberOfTest, TheComparisonCatchesAReaderThatMissesAChange) {
  EXPECT_FALSE(ChangesMissed(FirstAnswerEver).empty());
}

// ---- Sizes, edits and memory -----------------------------------------------

// A configuration of exactly `size` bytes (at least 40) with both of the
// status cycle's names: debugLevel `level`, data "abc", then a filler string.
std::string ConfigurationOf(size_t size, int level = 1) {
  std::string text = "{\"debugLevel\":" + std::to_string(level) + ",\"data\":\"abc\",\"fill\":\"";
  text.append(size - text.size() - 2, 'x');
  return text + "\"}";
}

// The status cycle's two lookups of `path`, against a fresh strict read of
// each: the differences found.
std::string CycleDifference(FileMemberReader reader, const std::string& path) {
  std::string found;
  for (const char* key : {"debugLevel", "data"}) {
    std::string difference = FileDifference(reader, path, key);
    if (!difference.empty()) found += std::string(key) + ": " + difference + "; ";
  }
  return found;
}

// The allocations of one status cycle's two lookups.
size_t AllocationsOfACycle(const std::string& path) {
  const size_t before = testing_support::Allocations();
  Result<JsonMember> level = ReadRootMemberOf(path, "debugLevel");
  Result<JsonMember> data = ReadRootMemberOf(path, "data");
  const size_t made = testing_support::Allocations() - before;
  EXPECT_FALSE(level.error || data.error);
  EXPECT_EQ(data.value.AsString(), "abc");
  return made;
}

// Sets the modification time of `path` to `seconds` since the epoch.
void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// At every size, below, at and above 64 KiB and at a megabyte: each read
// gives what a fresh strict read gives, an edit of one byte, one of the same
// size and one with the time put back each show on the next read, and a
// settled cycle allocates nothing, however large the file.
TEST(ReadRootMemberOfTest, EverySizeReadsRightSeesEachEditAndSettlesWithoutAllocating) {
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  for (size_t size : {size_t{40}, size_t{4096}, size_t{65535}, size_t{65536}, size_t{65537},
                      size_t{66000}, size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    const std::string text = ConfigurationOf(size);
    ASSERT_EQ(text.size(), size);
    WriteFile(file, text);
    SetModified(file, 1'000'000);
    EXPECT_EQ(CycleDifference(ReadRootMemberOf, file), "");
    if (testing_support::AllocationsCounted()) {
      AllocationsOfACycle(file);  // settles what a first look at the size allocates
      for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(AllocationsOfACycle(file), 0u) << cycle;
    }
    // One byte; the same size; the same size with the time put back.
    std::string edited = ConfigurationOf(size, 2);
    WriteFile(file, edited);
    EXPECT_EQ(CycleDifference(ReadRootMemberOf, file), "") << "one byte";
    edited[edited.size() - 3] = 'y';
    WriteFile(file, edited);
    EXPECT_EQ(CycleDifference(ReadRootMemberOf, file), "") << "same size";
    edited[edited.size() - 3] = 'x';
    edited.replace(edited.find("abc"), 3, "abd");
    WriteFile(file, edited);
    SetModified(file, 1'000'000);
    Result<JsonMember> data = ReadRootMemberOf(file, "data");
    ASSERT_FALSE(data.error);
    EXPECT_EQ(data.value.AsString(), "abd") << "time put back";
    EXPECT_EQ(CycleDifference(ReadRootMemberOf, file), "") << "time put back";
  }
}

// A faulty reader: the answer for the bytes of a given size, whatever they
// are (a size in place of a digest).
Result<JsonMember> KnownBySize(const std::string& path, std::string_view key) {
  static std::map<std::pair<std::string, size_t>, std::pair<Result<JsonMember>, std::string>> known;
  const std::pair<std::string, size_t> name{std::string(key), ReadFile(path).value_or("").size()};
  auto found = known.find(name);
  if (found == known.end()) {
    Result<JsonMember> read = ReadRootMemberOf(path, key);
    found = known.emplace(name, std::pair{read, std::string(read.value.AsString())}).first;
    if (read.value.IsString()) found->second.first.value = JsonMember::String(found->second.second);
  }
  return found->second.first;
}

TEST(ReadRootMemberOfTest, TheSizeTableCatchesAReaderThatKnowsTextsBySize) {
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  WriteFile(file, ConfigurationOf(4096));
  EXPECT_EQ(CycleDifference(KnownBySize, file), "");
  WriteFile(file, ConfigurationOf(4096, 2));
  EXPECT_NE(CycleDifference(KnownBySize, file), "");
}

// The heap in use after a cycle of the status lookups of `path`.
size_t HeapAfterACycle(const std::string& path) {
  EXPECT_EQ(CycleDifference(ReadRootMemberOf, path), "");
  static_cast<void>(ReadRootMemberOf(path, "debugLevel"));
  static_cast<void>(ReadRootMemberOf(path, "data"));
  return testing_support::HeapInUse();
}

// Memory goes back: after a 192 KiB configuration and then a small one, the
// heap in use is what it was with the small one alone (nothing of the large
// text, its buffer or a copy, is kept).
TEST(ReadRootMemberOfTest, MemoryGoesBackAfterALargeConfiguration) {
  if (!testing_support::AllocationsCounted())
    GTEST_SKIP() << "the heap is not the C library's here";
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  WriteFile(file, ConfigurationOf(100));
  const size_t small = HeapAfterACycle(file);
  WriteFile(file, ConfigurationOf(192 * 1024));
  const size_t large = HeapAfterACycle(file);
  EXPECT_GT(large, small + 192 * 1024);  // the large file's buffer at least
  WriteFile(file, ConfigurationOf(100, 2));
  EXPECT_LE(HeapAfterACycle(file), small + 8 * 1024) << "after " << large;
}

// A read that runs short of memory once, every allocation or only the
// document's (a text nested too deep for the reader's recursion), is a
// shortage; the same bytes with memory back give the member, not the error.
TEST(ReadRootMemberOfTest, AShortageIsNeverKept) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not counted here";
  ScratchDir dir;
  const std::string file = dir.path + "/file.json";
  const std::string deep = "{\"d\":" + std::string(600, '[') + std::string(600, ']') + ",";
  const struct {
    std::string text;
    size_t refusedFrom;
  } cases[] = {
      {ConfigurationOf(4096), 0},
      {deep + R"("debugLevel":1,"data":"abc"})", 0},
      {deep + R"("debugLevel":1,"data":"abc"})", 64 * 1024},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text.substr(0, 30) + " from " + std::to_string(row.refusedFrom));
    // Another text of the same size first, so that the file's buffer is there.
    std::string other = row.text;
    other.replace(other.find("abc"), 3, "abd");
    WriteFile(file, other);
    ASSERT_EQ(CycleDifference(ReadRootMemberOf, file), "");
    WriteFile(file, row.text);
    testing_support::RefuseAllocationsFrom(row.refusedFrom);
    Result<JsonMember> short_ = ReadRootMemberOf(file, "data");
    testing_support::RefuseAllocationsFrom(SIZE_MAX);
    EXPECT_EQ(short_.error, "out of memory");
    EXPECT_EQ(short_.error.kind, ErrorKind::kShortage);
    for (const char* key : {"data", "debugLevel", "data"}) {
      Result<JsonMember> found = ReadRootMemberOf(file, key);
      ASSERT_FALSE(found.error) << key << ": " << *found.error;
      EXPECT_EQ(found.value.AsString(), key == "data"s ? "abc" : "");
    }
  }
}

// Short of memory for a file's bytes, the read fails as ParseJSON's does, of
// the kind kShortage.
TEST(ReadRootMemberOfTest, RunningOutOfMemoryIsAShortage) {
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
        Result<JsonMember> found = ReadRootMemberOf(path, "data");
        std::_Exit(found.error == expected && found.error.kind == ErrorKind::kShortage ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zemutils
