#include "zemutils/json.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zemutils {
namespace {

// The longest text read is 1 GiB, as the manual says: one byte more is
// refused unread, as a shortage (no number in it reaches the reader's counts,
// which a number of some 2^31 digits, the shape of the reader's published
// flaws, would overflow); a text of exactly 1 GiB is read.
TEST(ParseJsonTextTest, ATextLongerThanOneGibibyteIsAShortageUnread) {
  EXPECT_EQ(kLongestText, size_t{1073741824});
  std::ifstream manual(TOLVIK_SOURCE_DIR "/packaging/tolvik.8.in");
  const std::string page{std::istreambuf_iterator<char>(manual), {}};
  EXPECT_NE(page.find("A text longer than 1 GiB is not parsed"), std::string::npos);
  const size_t gibibyte = size_t{1} << 30;
  // Pages never touched cost nothing: the text is all zero bytes, of which
  // the reader sees none (a NUL ends what it reads).
  void* pages =
      mmap(nullptr, gibibyte + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "no room for a view of that size here";
  const char* bytes = static_cast<const char*>(pages);
  Result<JsonDocument> longest = ParseJsonText(std::string_view(bytes, gibibyte));
  EXPECT_EQ(longest.error, "The document is empty. (offset 0)");
  EXPECT_EQ(longest.error.kind, ErrorKind::kUnusable);
  Result<JsonDocument> longer = ParseJsonText(std::string_view(bytes, gibibyte + 1));
  EXPECT_EQ(longer.error, "out of memory");
  EXPECT_EQ(longer.error.kind, ErrorKind::kShortage);
  EXPECT_TRUE(longer.value.root.IsNull());
  munmap(pages, gibibyte + 1);
}

// A root member is found past nesting of any depth, and a text nested that
// deep and broken is refused.
TEST(ParseJsonTextTest, NestingOfAnyDepthIsRead) {
  for (size_t depth : {size_t{500}, size_t{600}, size_t{100000}}) {
    std::string text =
        "{\"d\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"data\":1}";
    Result<JsonDocument> parsed = ParseJsonText(text);
    ASSERT_FALSE(parsed.error) << depth;
    EXPECT_EQ(MemberOf(parsed.value.root, "data").AsInt64(), 1);
    text.insert(text.size() / 2, ",");
    Result<JsonDocument> broken = ParseJsonText(text);
    EXPECT_TRUE(broken.error && broken.error.kind == ErrorKind::kUnusable) << depth;
  }
}

// A view sees a value where it lives: the last of a repeated name, nothing
// in a root that is not an object, and no value read as null.
TEST(JsonViewTest, SeesMembersWhereTheyLive) {
  Result<JsonDocument> parsed =
      ParseJsonText(R"({"data":"a","n":-2.5,"data":"b","o":{"data":1},"z":null})");
  ASSERT_FALSE(parsed.error);
  const JsonValue& root = parsed.value.root;
  JsonView data = MemberOf(root, "data");
  EXPECT_TRUE(data.Exists() && data.IsString());
  EXPECT_EQ(data.AsString(), "b");
  EXPECT_EQ(JsonText(MemberOf(root, "o")), R"({"data":1})");
  EXPECT_EQ(MemberOf(MemberOf(root, "o"), "data").AsInt64(), 1);
  EXPECT_EQ(MemberOf(root, "n").AsDouble(), -2.5);
  EXPECT_EQ(MemberOf(root, "n").AsInt64(), std::nullopt);
  EXPECT_TRUE(MemberOf(root, "z").Exists());
  EXPECT_TRUE(MemberOf(root, "z").IsNull());
  EXPECT_FALSE(MemberOf(root, "Data").Exists());
  EXPECT_FALSE(MemberOf(root, "dat").Exists());
  const JsonView none;
  EXPECT_FALSE(none.Exists());
  EXPECT_TRUE(none.IsNull());
  EXPECT_FALSE(none.IsNumber() || none.IsString());
  EXPECT_EQ(none.AsString(), "");
  EXPECT_EQ(JsonText(none), "null");
  EXPECT_FALSE(MemberOf(none, "data").Exists());
  Result<JsonDocument> array = ParseJsonText(R"([{"data":1}])");
  EXPECT_FALSE(MemberOf(array.value.root, "data").Exists());
  Result<JsonDocument> text = ParseJsonText(R"("data")");
  EXPECT_FALSE(MemberOf(text.value.root, "data").Exists());
}

}  // namespace
}  // namespace zemutils
