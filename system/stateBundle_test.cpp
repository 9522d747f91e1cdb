/*
 * Checks the bundle from both sides through a temporary file. One test decodes the saved bytes by
 * hand and compares them with the expected layout; the other plays the booted system, writing
 * answers into the results area and passing the file to ReadFacts. Writer::Save must come before
 * Answer, which finds its place from the saved header.
 */
#include "stateBundle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace statebundle {
namespace {

// Decodes little-endian numbers separately from the code under test, so that a mistake there is
// not mirrored here.
uint64_t Get(const std::vector<uint8_t>& bytes, uint64_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

class StateBundleTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "stateBundle_test.bundle";
    // Three blocks of file system, then a control block the bundle leaves out.
    image_.assign(4 * kBlock, 0);
    // Each block starts with its own number, so no two are alike and a misplaced one shows in the
    // comparison.
    for (size_t block = 0; block < 4; ++block) image_[block * kBlock] = static_cast<uint8_t>(block);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::vector<uint8_t> Saved() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Writes `results` where read-states would.
  void Answer(const std::string& results) {
    std::vector<uint8_t> bytes = Saved();
    // The results offset is the sixth number after the 16-byte magic, hence 40 bytes on.
    const uint64_t at = Get(bytes, 16 + 40, 8);
    // Overwrites just the answer's own length. Within a test, an answer shorter than the one
    // before would leave the old tail behind it.
    std::memcpy(&bytes[at], results.data(), results.size());
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read again.
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::string path_;
  std::vector<uint8_t> image_;
};

TEST_F(StateBundleTest, HoldsTheImageAndEachStatesChangedBlocksOnce) {
  Writer writer(image_, 3 * kBlock);
  std::vector<uint8_t> first = image_, second = image_;
  first[1 * kBlock + 7] = 'a';
  second[1 * kBlock + 7] = 'a';  // the same block as the first state's
  second[2 * kBlock + 9] = 'b';
  second[3 * kBlock] = 'c';  // past the file system: not the state's
  writer.Add(11, first);
  writer.Add(22, second);
  std::string error;
  ASSERT_TRUE(writer.Save(path_, error)) << error;

  const std::vector<uint8_t> bundle = Saved();
  ASSERT_EQ(std::string(bundle.begin(), bundle.begin() + 16), "tolvik states 1\n");
  const uint64_t imageBytes = Get(bundle, 16, 8), states = Get(bundle, 24, 8),
                 index = Get(bundle, 32, 8), indexBytes = Get(bundle, 40, 8),
                 pool = Get(bundle, 48, 8), results = Get(bundle, 56, 8);
  EXPECT_EQ(imageBytes, 3 * kBlock);
  EXPECT_EQ(states, 2u);
  EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + 3 * kBlock, bundle.begin() + kBlock));
  // 11: 1 block (1 -> pool 0); 22: 2 blocks (1 -> pool 0, 2 -> pool 1).
  const std::vector<uint64_t> expected = {11, 1, 1, 0, 22, 2, 1, 0, 2, 1};
  std::vector<uint64_t> read;
  // Steps by 16 bytes per state and 8 per changed block: 24 for the first state and 32 for the
  // second.
  for (uint64_t at = index; at < index + indexBytes;) {
    read.push_back(Get(bundle, at, 8));
    const uint64_t blocks = Get(bundle, at + 8, 8);
    read.push_back(blocks);
    at += 16;
    for (uint64_t i = 0; i < blocks; ++i, at += 8) {
      read.push_back(Get(bundle, at, 4));
      read.push_back(Get(bundle, at + 4, 4));
    }
  }
  EXPECT_EQ(read, expected);
  // Three changed blocks were recorded, but two share their content, so the pool holds two.
  EXPECT_EQ(results - pool, 2 * kBlock);
  // Pool blocks stand in the order first seen: the shared one, then the second state's own.
  EXPECT_EQ(bundle[pool + 7], 'a');
  EXPECT_EQ(bundle[pool + kBlock + 9], 'b');
  EXPECT_EQ(bundle[results], 0);
}

TEST_F(StateBundleTest, ReadsWhatTheGuestFoundOnlyWhenItFinishedInOrder) {
  Writer writer(image_, 3 * kBlock);
  // Unchanged states suffice here, since ReadFacts looks at neither index nor pool.
  writer.Add(11, image_);
  writer.Add(22, image_);
  std::string error;
  ASSERT_TRUE(writer.Save(path_, error)) << error;
  std::vector<Fact> facts;

  EXPECT_FALSE(ReadFacts(path_, facts, error));  // nothing read yet
  Answer("0 11 read 7b7d\n1 22 missing\n");
  EXPECT_FALSE(ReadFacts(path_, facts, error)) << "no end";
  // The second line says state 2 when one fact is held, so it fails before "end" is reached.
  Answer("0 11 read 7b7d\n2 22 missing\nend\n");
  EXPECT_FALSE(ReadFacts(path_, facts, error)) << "a state skipped";
  // This fact contains spaces, which shows that the rest of the line is kept whole.
  Answer("0 11 read 7b7d\n1 22 unmountable Invalid argument\nend\n");
  ASSERT_TRUE(ReadFacts(path_, facts, error)) << error;
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].hash, 11u);
  EXPECT_EQ(facts[0].text, "read 7b7d");
  EXPECT_EQ(facts[1].hash, 22u);
  EXPECT_EQ(facts[1].text, "unmountable Invalid argument");

  // At 12 bytes the file is shorter than a header, so the read itself fails, before the magic is
  // compared.
  std::ofstream(path_, std::ios::trunc) << "not a bundle";
  EXPECT_FALSE(ReadFacts(path_, facts, error));
}

}  // namespace
}  // namespace statebundle
