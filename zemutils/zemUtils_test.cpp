/*
 * Runs the JSON file loader against real files in a scratch directory and checks its results,
 * error texts and error kinds. Most tests write content, parse it by path, and compare either the
 * error or the root turned back into compact text. Error texts are compared in full where the
 * loader or the system words them, while a helper only tells the reader's own messages apart by
 * their form. The shortage tests lower limits of the whole process, so they run in a child and
 * report back through its exit code. The last tests leave files out and check building, parsing
 * and writing JSON in memory.
 */
#include "zemutils/zemUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testSupport.h"
#include "zemutils/room.h"

namespace zemutils {
namespace {

using testing_support::OpenDescriptorCount;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// The JSON reader's own message: one line that is neither of ParseJSON's two
// file forms.
::testing::AssertionResult IsReadersMessage(const Error& error) {
  // The error is tested for presence first, because the checks below dereference it.
  if (!error) return ::testing::AssertionFailure() << "no error";
  // rfind with position 0 can match only at the very start, so it is a "starts with" test. A
  // reader's message that merely contained one of the two forms further on would still pass.
  if (error->empty() || error->find('\n') != std::string::npos ||
      error->rfind("parseJSON: ", 0) == 0 || error->rfind("failed to parse json file: ", 0) == 0) {
    return ::testing::AssertionFailure() << "not the reader's message: " << *error;
  }
  return ::testing::AssertionSuccess();
}

class ParseJSONTest : public ::testing::Test {
 protected:
  // The file name is fixed, so a second call in the same test replaces the content behind a path
  // returned earlier. A test that needs two files at once must name the other one itself.
  std::string Write(const std::string& content) {
    std::string path = dir.path + "/file.json";
    WriteFile(path, content);
    return path;
  }
  // The error ParseJSON gives for a path that is not a regular file.
  std::string NotRegular(const std::string& path) {
    return "failed to parse json file: " + path + ". Error: read " + path + ": Not a regular file";
  }
  // gtest builds a new fixture object for each test, so this member is constructed anew each time.
  ScratchDir dir;
};

TEST_F(ParseJSONTest, MissingFileNamesOpenPathAndReason) {
  std::string path = dir.path + "/absent.json";
  Result<JsonDocument> result = ParseJSON(path);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "parseJSON: open " + path + ": No such file or directory");
  // A missing file is a matter of the path, not of the process running out of something, so the
  // kind must not be kShortage.
  EXPECT_NE(result.error.kind, ErrorKind::kShortage);
  EXPECT_TRUE(result.value.root.IsNull());
}

TEST_F(ParseJSONTest, UnreadableContentNamesPathTwiceAndReason) {
  // A folder opens for reading but cannot be read.
  Result<JsonDocument> result = ParseJSON(dir.path);
  ASSERT_TRUE(result.error);
  // ReadFailure puts the path in its own prefix and ErrnoText names it again after "read". The
  // reason is EISDIR, which ReadWholeFile sets itself once fstat shows a directory, without
  // calling read.
  EXPECT_EQ(*result.error, "failed to parse json file: " + dir.path + ". Error: read " + dir.path +
                               ": Is a directory");
  EXPECT_NE(result.error.kind, ErrorKind::kShortage);
  EXPECT_TRUE(result.value.root.IsNull());
}

TEST_F(ParseJSONTest, EmptyFileGivesTheReadersMessage) {
  // Size 0 asks for a room of 2 bytes, the first read returns 0, and an empty view goes on to
  // ParseJsonText. An empty file is therefore a parsing error, not a reading one.
  Result<JsonDocument> result = ParseJSON(Write(""));
  EXPECT_TRUE(IsReadersMessage(result.error));
  EXPECT_NE(result.error.kind, ErrorKind::kShortage);
}

TEST_F(ParseJSONTest, RejectsAnythingButOneStrictJsonValue) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NUL bytes: "{}\0"s is three bytes long, while a plain literal
  // would be cut to two. The space in "\0 1" matters too, as "\01" would be a single octal escape
  // and no NUL at all.
  for (const std::string& content :
       {"{\"a\":1,}"s, "[1,2,]"s, "/* note */ {}"s, "{} // note"s, "{} x"s, "{}{}"s, "{'a':1}"s,
        "{\"a\":01}"s, "NaN"s, "\"\xff\""s, "1e400"s, "-1e400"s, "{\"a\"}"s, " "s, "-"s, "+1"s,
        ".5"s, "1."s, "1e"s, "1e+"s, "[1 2]"s, "tru"s, "nul"s, "True"s, "{\"a\":1"s, "[["s,
        "\"abc"s, "\"a\tb\""s, "\"\\x\""s, "\"\\u12\""s, "\"\\udc00\""s, "\"\\udfff x\""s,
        "{\"\\udc00\":1}"s, "\"\\ud800\""s, "\"\\ud800\\u0041\""s, "\"\xc0\x80\""s,
        "\"\xed\xa0\x80\""s, "\"\xf4\x90\x80\x80\""s, "\"\xe2\x82\""s, "{1:2}"s, "[1]]"s,
        "{}\xef\xbb\xbf"s, "\xef\xbb"s, "\xbb\xbf{}"s, "\xef{}"s, "\xef\xbb\xbf\xef\xbb\xbf{}"s,
        "0e400"s,  // refused by the reader, though zero: an exponent above 308 is too big
        // A NUL byte outside a string is no JSON text, wherever it is.
        "{\"data\":\"x\"}\0garbage"s, "{}\0"s, "\0{}"s, "{\"a\":\0 1}"s, "[1,\0 2]"s,
        // Nor is a raw NUL inside one.
        "\"a\0b\""s}) {
    SCOPED_TRACE(::testing::PrintToString(content));
    Result<JsonDocument> result = ParseJSON(Write(content));
    EXPECT_TRUE(IsReadersMessage(result.error));
    EXPECT_NE(result.error.kind, ErrorKind::kShortage);
    EXPECT_TRUE(result.value.root.IsNull());
  }
}

TEST_F(ParseJSONTest, TheReadersMessageSaysWhereItStopped) {
  using namespace std::string_literals;
  // Offsets count bytes from 0. In the first case the comma is byte 10, the newline 11 and the
  // brace found in place of a name 12. In the second the object fills bytes 0 to 11, so the NUL is
  // at 12. The lone surrogate is reported at 9, just past the closing quote at 8.
  struct Case {
    std::string content;
    const char* error;
  } cases[] = {
      {"{\n  \"a\": 1,\n}", "Missing a name for object member. (offset 12)"},
      {"{\"data\":\"x\"}\0garbage"s,
       "The document root must not be followed by other values. (offset 12)"},
      {"\"a\0b\""s, "Missing a closing quotation mark in string. (offset 2)"},
      {"", "The document is empty. (offset 0)"},
      {"[\"\\udc00\"]", "Invalid encoding in string. (offset 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(ParseJSON(Write(c.content)).error, c.error);
  }
}

TEST_F(ParseJSONTest, AcceptsAnyJsonValueWithSurroundingWhitespace) {
  // The expected text is what the writer makes of the value, not the input. 99999999999999999999
  // is above the largest unsigned 64-bit integer, so it comes back as a double. In the long string
  // the surrogate pair becomes four bytes of UTF-8 and "\/" a plain slash, while the NUL stays
  // escaped.
  struct Case {
    std::string content;
    const char* expected;  // the root, as compact JSON text
  } cases[] = {
      {" \n\t{\"a\": [1, 2.5, null]}\r\n ", R"({"a":[1,2.5,null]})"},
      {"42", "42"},
      {"-0", "0"},
      {"\"text\"", "\"text\""},
      {"[1,2]", "[1,2]"},
      {"[{}, [], {\"a\": {}}]", R"([{},[],{"a":{}}])"},
      {"1e-400", "0.0"},  // below the smallest double: zero, as any reader of doubles has it
      {"18446744073709551615", "18446744073709551615"},
      {"99999999999999999999", "100000000000000000000.0"},
      {"\xef\xbb\xbf{}", "{}"},  // a byte order mark is allowed before the value
      {"\"\\u0000 \\ud83d\\ude00 \\u00e9 \\\"\\\\\\/\\b\\f\\n\\r\\t \x7f \xc3\xa9\"",
       "\"\\u0000 \xf0\x9f\x98\x80 \xc3\xa9 \\\"\\\\/\\b\\f\\n\\r\\t \x7f \xc3\xa9\""},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // kept in order; TakeRootMember takes the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    Result<JsonDocument> result = ParseJSON(Write(c.content));
    // The streamed part is evaluated only when the assertion fails, so the error is dereferenced
    // only when there is one.
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(JsonText(result.value.root), c.expected);
  }
}

// The text of the root member `key` of the file holding `content`, or
// "(none)".
std::string MemberText(const std::string& path, std::string_view key) {
  // The parsed document is a temporary that ends with this statement, yet the member is used on
  // the next line, so what TakeRootMember returns must not depend on it. A parsing error is not
  // looked at here.
  std::optional<JsonValue> member = TakeRootMember(ParseJSON(path).value, key);
  return member ? JsonText(*member) : "(none)";
}

TEST_F(ParseJSONTest, RootMembersExistOnlyForAnObjectRoot) {
  EXPECT_EQ(MemberText(Write("[{\"a\":1}]"), "a"), "(none)");
  const std::string object = Write(R"({"a":null,"B":[2],"\u0063":"x","a\u0000":1})");
  struct Case {
    std::string_view key;
    const char* text;
  } cases[] = {
      {"a", "null"},
      {"b", "(none)"},  // names match case-sensitively
      {"B", "[2]"},
      {"c", "\"x\""},  // names are compared unescaped
      {std::string_view("a\0", 2), "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(MemberText(object, c.key), c.text) << c.key;
}

TEST_F(ParseJSONTest, TheLastOfARepeatedNameCounts) {
  EXPECT_EQ(MemberText(Write(R"({"a":1,"b":{"c":1},"a":[2]})"), "a"), "[2]");
}

TEST_F(ParseJSONTest, DeepNestingCostsNoStack) {
  // On a common 8 MB stack this depth leaves about 40 bytes a level, less than a recursive call
  // needs. Recursion in parsing, in taking the member or in destroying the values would crash the
  // test.
  const size_t depth = 200'000;
  std::string nested = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Result<JsonDocument> result = ParseJSON(Write(nested));
  ASSERT_FALSE(result.error) << *result.error;
  std::optional<JsonValue> taken = TakeRootMember(std::move(result.value), "a");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->IsNull() || taken->IsNumber() || taken->IsString());
  // Here the input ends with all the arrays still open, so the failure path has to cope with the
  // same depth.
  EXPECT_TRUE(IsReadersMessage(ParseJSON(Write(std::string(depth, '['))).error));
}

TEST_F(ParseJSONTest, NeverWaitsOnOrReadsAnythingButARegularFile) {
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string linkToFifo = dir.path + "/link-to-fifo";
  ASSERT_EQ(symlink(fifo.c_str(), linkToFifo.c_str()), 0);
  std::string linkToNull = dir.path + "/link-to-null";
  ASSERT_EQ(symlink("/dev/null", linkToNull.c_str()), 0);
  std::string linkToZero = dir.path + "/link-to-zero";
  // This source never ends, so a loader that read it would go on until memory ran out; /dev/null
  // would instead look like an empty file.
  ASSERT_EQ(symlink("/dev/zero", linkToZero.c_str()), 0);

  alarm(20);  // a wait for a writer ends the test instead of hanging it
  for (const std::string& path : {fifo, linkToFifo, linkToNull, linkToZero}) {
    SCOPED_TRACE(path);
    Result<JsonDocument> result = ParseJSON(path);
    EXPECT_EQ(result.error, NotRegular(path));
    EXPECT_NE(result.error.kind, ErrorKind::kShortage);
    EXPECT_TRUE(result.value.root.IsNull());
  }
  // A FIFO with a writer and content: what was written is still there.
  int both = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(both, 0);
  // The bytes stay in the FIFO while a descriptor is open on it, and this one stays open across
  // the ParseJSON call.
  ASSERT_EQ(write(both, "{}", 2), 2);
  EXPECT_EQ(ParseJSON(fifo).error, NotRegular(fifo));
  char buffer[8];
  // Getting both bytes back shows that ParseJSON took none. Had it done so, this non-blocking read
  // would return an error rather than wait.
  EXPECT_EQ(read(both, buffer, sizeof buffer), 2);
  close(both);
  // Cancels the pending alarm, which would otherwise end the process during a later test.
  alarm(0);
}

TEST_F(ParseJSONTest, ASocketCannotBeOpened) {
  std::string path = dir.path + "/socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must be strictly smaller, because copy adds no terminator and the zero byte after
  // the path comes from the initialised address.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Result<JsonDocument> result = ParseJSON(path);
  close(listener);
  // open itself fails on a socket, so the message has the open form and the check for a regular
  // file is never reached.
  EXPECT_EQ(result.error, "parseJSON: open " + path + ": No such device or address");
  EXPECT_TRUE(result.value.root.IsNull());
}

TEST_F(ParseJSONTest, ClosesTheFileOnEveryPath) {
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {dir.path + "/absent.json", dir.path, fifo, Write(""), Write("{} x"),
                               Write("{\"a\":1}")};
  // Counted after the paths are set up, so that only descriptors left behind by ParseJSON can
  // change the number.
  int before = OpenDescriptorCount();
  for (const std::string& path : paths)
    static_cast<void>(ParseJSON(path));  // only the descriptors matter
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// The caller's buffer holds each file's exact bytes, grows for a larger one,
// is kept for a smaller one that needs at least half of it, so that reading
// it again allocates nothing, and is given back for one that needs less.
TEST_F(ParseJSONTest, ReadWholeFileReadsIntoTheCallersBuffer) {
  std::string buffer;
  // The order matters. 60'000 needs 60'002 bytes, more than half of the 100'002 the file before it
  // called for, so the room is kept and the second 100'000 fits again. Then 3 needs just 5 bytes,
  // and the room is given back before 5000 is read.
  for (size_t size : {size_t{0}, size_t{100}, size_t{100'000}, size_t{60'000}, size_t{100'000},
                      size_t{3}, size_t{5000}}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    const size_t before = buffer.capacity();
    const char* room = buffer.data();
    Result<std::string_view> read = ReadWholeFile(Write(content), buffer);
    ASSERT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.value, content);
    EXPECT_EQ(read.value.data(), buffer.data());
    // The 2 added to the size mirrors the room ReadToEnd asks for: one byte to see the end of the
    // file and one spare.
    if (size < before && !TooMuchRoom(before, size + 2)) {
      EXPECT_EQ(buffer.data(), room) << "the buffer was reallocated";
      EXPECT_EQ(buffer.capacity(), before);
    } else if (size < before) {
      EXPECT_LE(buffer.capacity(), std::max(kSmallRoomBytes, 2 * (size + 2)))
          << "the room was not given back";
    }
  }
}

// ---- Shortage of the process's resources ----------------------------------

// Ends the process with 0 when ParseJSON(path) gives `expected`, of the kind
// kShortage, and a null root, else with 1 (the error goes to stderr).
[[noreturn]] void ExitWithVerdict(const std::string& path, const std::string& expected) {
  Result<JsonDocument> result = ParseJSON(path);
  bool right = result.error == expected && result.error.kind == ErrorKind::kShortage &&
               result.value.root.IsNull();
  std::fprintf(stderr, "%s\n", result.error.value_or("no error").c_str());
  // The exit code carries the verdict to the parent process. _Exit runs no exit handlers or
  // destructors, and the message is already out because stderr is unbuffered.
  std::_Exit(right ? 0 : 1);
}

[[noreturn]] void ParseWithoutFreeDescriptors(const std::string& path) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A low soft limit keeps the loop below short. The descriptors it opens are left open on
  // purpose, so that the next open, the one in ReadWholeFile, fails.
  limit.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &limit);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  ExitWithVerdict(path, "parseJSON: open " + path + ": Too many open files");
}

TEST_F(ParseJSONTest, RunningOutOfDescriptorsIsAShortage) {
  std::string path = Write("{\"a\":1}");
  // The statement runs in a child process, so the lowered limit and the used-up descriptors vanish
  // with it.
  EXPECT_EXIT(ParseWithoutFreeDescriptors(path), ::testing::ExitedWithCode(0), "");
}

// With the address space limited to what the process uses now plus `spare`.
[[noreturn]] void ParseWithLittleMemory(const std::string& path, size_t spare,
                                        const std::string& expected) {
  testing_support::LimitAddressSpace(spare);
  ExitWithVerdict(path, expected);
}

void ExpectShortageOfMemory(const std::string& path, size_t spare, const std::string& expected) {
  EXPECT_EXIT(ParseWithLittleMemory(path, spare, expected), ::testing::ExitedWithCode(0), "");
}

TEST_F(ParseJSONTest, RunningOutOfMemoryWhileReadingIsAShortage) {
  if (!testing_support::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "no limit on the address space holds here";
  }
  std::string path = dir.path + "/big.json";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The size alone triggers the failure: ReadToEnd asks for room for all 256 MB before its first
  // read, and only 64 MB are to spare. Resized turns the failed allocation into ENOMEM, hence the
  // text expected below.
  ASSERT_EQ(ftruncate(fd, 256 << 20), 0);  // 256 MB, sparse
  close(fd);
  ExpectShortageOfMemory(
      path, 64 << 20,
      "failed to parse json file: " + path + ". Error: read " + path + ": Cannot allocate memory");
}

TEST_F(ParseJSONTest, RunningOutOfMemoryWhileParsingIsAShortage) {
  if (!testing_support::AddressSpaceLimitHolds()) {
    GTEST_SKIP() << "no limit on the address space holds here";
  }
  // 2 MB of text that makes a million values.
  std::string content = "[";
  for (int i = 0; i < 1'000'000; ++i) content += "[],";
  // Turns the last comma into the closing bracket: with two rounds, "[[],[]," becomes "[[],[]]".
  content.back() = ']';
  // The text itself fits in the spare memory but the values made from it do not. The error
  // therefore comes from ParseJsonText and carries no path.
  ExpectShortageOfMemory(Write(content), 16 << 20, "out of memory");
}

// ---- The JSON types ---------------------------------------------------------

TEST(JsonTextTest, SerialisesCompactly) {
  JsonDocument document = NewObjectDocument();
  EXPECT_EQ(JsonText(document.root), "{}");
  SetRootMember(document, "counterStarts", int64_t{-7});
  EXPECT_EQ(JsonText(document.root), R"({"counterStarts":-7})");
  SetRootMember(document, "counterStarts", int64_t{9223372036854775807});  // replaces
  EXPECT_EQ(JsonText(document.root), R"({"counterStarts":9223372036854775807})");
  // The minimum cannot be written as a literal, since 9223372036854775808 without its sign does
  // not fit in int64_t.
  SetRootMember(document, "counterStarts", std::numeric_limits<int64_t>::min());
  EXPECT_EQ(JsonText(document.root), R"({"counterStarts":-9223372036854775808})");
}

TEST(JsonTextTest, ReadsBackWhatItWrites) {
  for (const char* text :
       {"null", "true", "false", "-9223372036854775808", "18446744073709551615", "0.1", "-2.5e-300",
        "1.7976931348623157e308", R"("a\"\\\n\u001F")", R"([[],[{}],{"":[null,{"x":[true]}]}])"}) {
    Result<JsonDocument> value = ParseJsonText(text);
    ASSERT_FALSE(value.error) << text;
    EXPECT_EQ(JsonText(value.value.root), text);
  }
}

}  // namespace
}  // namespace zemutils
