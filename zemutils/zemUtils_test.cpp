#include "zemutils/zemUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testSupport.h"

namespace zemutils {
namespace {

using testing_support::OpenDescriptorCount;
using testing_support::ScratchDir;
using testing_support::WriteFile;

class ParseJSONTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& content) {
    std::string path = dir.path + "/file.json";
    WriteFile(path, content);
    return path;
  }
  ScratchDir dir;
};

TEST_F(ParseJSONTest, MissingFileNamesOpenPathAndReason) {
  std::string path = dir.path + "/absent.json";
  Result<JsonDocument> result = ParseJSON(path);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "parseJSON: open " + path + ": No such file or directory");
  EXPECT_TRUE(result.value.root.is_null());
}

TEST_F(ParseJSONTest, UnreadableContentNamesPathTwiceAndReason) {
  // A folder opens for reading but cannot be read.
  Result<JsonDocument> result = ParseJSON(dir.path);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "failed to parse json file: " + dir.path + ". Error: read " + dir.path +
                               ": Is a directory");
  EXPECT_TRUE(result.value.root.is_null());
}

TEST_F(ParseJSONTest, EmptyFileGivesTheReadersMessage) {
  Result<JsonDocument> result = ParseJSON(Write(""));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error,
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal");
}

TEST_F(ParseJSONTest, RejectsAnythingButOneStrictJsonValue) {
  for (const char* content : {"{\"a\":1,}", "[1,2,]", "/* note */ {}", "{} // note", "{} x", "{}{}",
                              "{'a':1}", "{\"a\":01}", "NaN", "\"\xff\"", "1e400", "{\"a\"}"}) {
    SCOPED_TRACE(content);
    Result<JsonDocument> result = ParseJSON(Write(content));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind("[json.exception.", 0), 0u) << *result.error;
    EXPECT_TRUE(result.value.root.is_null());
  }
}

TEST_F(ParseJSONTest, AcceptsAnyJsonValueWithSurroundingWhitespace) {
  struct Case {
    const char* content;
    JsonValue expected;
  } cases[] = {
      {" \n\t{\"a\": [1, 2.5, null]}\r\n ", JsonValue::parse(R"({"a":[1,2.5,null]})")},
      {"42", 42},
      {"\"text\"", "text"},
      {"[1,2]", JsonValue::array({1, 2})},
      {"{\"a\":1,\"a\":2}", JsonValue{{"a", 2}}},  // the last of a repeated name counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<JsonDocument> result = ParseJSON(Write(c.content));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.value.root, c.expected);
  }
}

TEST_F(ParseJSONTest, RootMembersExistOnlyForAnObjectRoot) {
  JsonDocument array = ParseJSON(Write("[{\"a\":1}]")).value;
  EXPECT_EQ(FindRootMember(array, "a"), nullptr);
  JsonDocument object = ParseJSON(Write("{\"a\":null,\"B\":2}")).value;
  ASSERT_NE(FindRootMember(object, "a"), nullptr);
  EXPECT_TRUE(FindRootMember(object, "a")->is_null());
  EXPECT_EQ(FindRootMember(object, "b"), nullptr);  // names match case-sensitively
}

TEST_F(ParseJSONTest, ClosesTheFileOnEveryPath) {
  const std::string paths[] = {dir.path + "/absent.json", dir.path, Write(""), Write("{} x"),
                               Write("{\"a\":1}")};
  int before = OpenDescriptorCount();
  for (const std::string& path : paths)
    static_cast<void>(ParseJSON(path));  // only the descriptors matter
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(NewObjectDocumentTest, SerialisesCompactly) {
  JsonDocument document = NewObjectDocument();
  EXPECT_EQ(document.root.dump(), "{}");
  document.root["counterStarts"] = int64_t{-7};
  EXPECT_EQ(document.root.dump(), R"({"counterStarts":-7})");
}

}  // namespace
}  // namespace zemutils
