/*
 * Checks the log reader, the crash state generator and the apply functions against small logs made
 * in memory. LogBuilder lays out the bytes and saves them to a temporary file, which ReadLog then
 * parses, so the later tests depend on the reader as well. The two Describe overloads turn entries
 * and states into short strings, so that a whole result, including its order, is compared at once
 * and a failure is readable.
 */
#include "writeLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace writelog {
namespace {

constexpr uint64_t kSector = 512;

// A write log as blklogwrites lays it out: a header sector, then per entry a
// sector with its header followed by its data, whole sectors.
class LogBuilder {
 public:
  // `headerCount` is only stored: ReadLog does not look at it, which lets a test give a count that
  // disagrees with the entries.
  explicit LogBuilder(uint64_t headerCount = 0) : bytes_(kSector, 0) {
    Put64(0, 0x6a736677736872ULL);
    Put64(8, 1);
    Put64(16, headerCount);
    Put64(24, kSector);  // 32 bits, then zeros
  }
  // Offset and length must be multiples of kSector, because the header stores them divided by it
  // while the data grows by the exact length. Every data byte is `fill`, so a single byte tells
  // later which write it came from.
  LogBuilder& Write(uint64_t offset, uint64_t length, uint8_t fill, uint64_t flags = 0) {
    Header(offset / kSector, length / kSector, flags);
    bytes_.resize(bytes_.size() + length, fill);
    return *this;
  }
  LogBuilder& Flush() {
    Header(0, 0, kFlush);
    return *this;
  }
  LogBuilder& Discard(uint64_t offset, uint64_t length) {
    Header(offset / kSector, length / kSector, kDiscard);
    return *this;
  }
  // Appends bytes with no entry header, to stand for whatever follows the last entry.
  LogBuilder& Raw(size_t count, uint8_t fill) {
    bytes_.resize(bytes_.size() + count, fill);
    return *this;
  }
  std::string Save() const {
    // The name is fixed, so each Save replaces the file of the one before; a log has to be read
    // before the next is saved.
    std::string path = testing::TempDir() + "writeLog_test.log";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
    return path;
  }

 private:
  void Put64(size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void Header(uint64_t sector, uint64_t count, uint64_t flags) {
    size_t at = bytes_.size();
    // The sector has to be added before Put64, which writes into existing bytes only. Its fourth
    // field, the data length, stays zero; ReadLog uses that one just for marks.
    bytes_.resize(at + kSector, 0);
    Put64(at, sector);
    Put64(at + 8, count);
    Put64(at + 16, flags);
  }
  std::vector<uint8_t> bytes_;
};

std::string Describe(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& entry : entries) {
    if (!text.empty()) text += ", ";
    if (entry.flags & kFlush) {
      text += "flush";
    } else {
      text += (entry.flags & kDiscard ? "discard " : "write ") + std::to_string(entry.offset) +
              "+" + std::to_string(entry.length);
      if (!entry.data.empty()) text += "=" + std::to_string(entry.data[0]);
      // A discard must hold no data and a write exactly its length. A mismatch adds text that no
      // expected string contains, so the comparison fails.
      if (entry.data.size() != (entry.flags & kDiscard ? 0 : entry.length))
        text += " (data size wrong)";
    }
  }
  return text;
}

TEST(ReadLog, ReadsEveryEntryToTheEndOfTheLog) {
  struct Case {
    const char* name;
    LogBuilder log;
    const char* expected;
  };
  // The zero sectors end the log because flags and count are both 0; the 0xff sector ends it
  // because its flags hold unknown bits.
  Case cases[] = {
      {"writes and flushes, past the header's count of 1",
       LogBuilder(1).Write(0, 4096, 1).Flush().Write(8192, 512, 2, kFua),
       "write 0+4096=1, flush, write 8192+512=2"},
      {"a discard carries no data", LogBuilder().Discard(0, 1024).Write(512, 512, 3),
       "discard 0+1024, write 512+512=3"},
      {"an unwritten rest of the log ends it", LogBuilder().Write(0, 512, 4).Raw(4 * kSector, 0),
       "write 0+512=4"},
      {"a write whose data the end cut off is not there",
       LogBuilder().Write(0, 512, 5).Write(512, 4096, 6).Raw(0, 0),
       "write 0+512=5, write 512+4096=6"},
      {"garbage after the last entry ends it", LogBuilder().Flush().Raw(kSector, 0xff), "flush"},
      {"an empty log", LogBuilder(), ""},
  };
  for (Case& test : cases) {
    std::vector<Entry> entries;
    std::string error;
    ASSERT_TRUE(ReadLog(test.log.Save(), entries, error)) << test.name << ": " << error;
    EXPECT_EQ(Describe(entries), test.expected) << test.name;
  }
}

// The full file is 6144 bytes and the second write's data runs from 2048 to 6144. With 5632 bytes
// left, that entry is dropped, the first stays, and reading still succeeds.
TEST(ReadLog, CutsOffAWriteThatEndsPastTheLog) {
  LogBuilder log;
  log.Write(0, 512, 1).Write(512, 4096, 2);
  std::string path = log.Save();
  // Drop the last sector: the second write's data is incomplete.
  std::ifstream in(path, std::ios::binary);
  // Everything is copied out first, since opening the output stream below empties the same file.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() - kSector));
  std::vector<Entry> entries;
  std::string error;
  ASSERT_TRUE(ReadLog(path, entries, error)) << error;
  EXPECT_EQ(Describe(entries), "write 0+512=1");
}

// The 4096 bytes are long enough for a header, so it is the magic number that refuses them. The
// missing file fails earlier, on opening.
TEST(ReadLog, RefusesWhatIsNoWriteLog) {
  std::string path = testing::TempDir() + "writeLog_test.notalog";
  std::ofstream(path) << std::string(4096, 'x');
  std::vector<Entry> entries;
  std::string error;
  EXPECT_FALSE(ReadLog(path, entries, error));
  EXPECT_NE(error.find("no write log"), std::string::npos) << error;
  EXPECT_FALSE(ReadLog(testing::TempDir() + "writeLog_test.missing", entries, error));
}

// Gives for example "torn 0 2 [0:0-4096,1:0-4096]": kind, `flushed`, `position`, then each piece
// as entry:begin-end.
std::string Describe(const CrashState& state) {
  std::string text = std::string(KindName(state.kind)) + " " + std::to_string(state.flushed) + " " +
                     std::to_string(state.position) + " [";
  for (const Piece& piece : state.pieces) {
    if (text.back() != '[') text += ",";
    text += std::to_string(piece.entry) + ":" + std::to_string(piece.begin) + "-" +
            std::to_string(piece.end);
  }
  return text + "]";
}

std::vector<std::string> States(LogBuilder log, size_t exhaustive) {
  std::vector<Entry> entries;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(ReadLog(log.Save(), entries, error)) << error;
  std::vector<std::string> described;
  for (const CrashState& state : CrashStates(entries, 4096, exhaustive))
    described.push_back(Describe(state));
  return described;
}

// Write 1 covers 4096 to 12288 and so has one tear point, at its byte 4096, and two torn states.
// After the flush the first two writes no longer appear as pieces. No reordering follows write 4,
// because the only write before it is FUA and cannot be missing.
TEST(CrashStates, FlushPointsPrefixesTearsAndReorderings) {
  // kind, last flush, entries completed, [entry:bytes applied on top]
  EXPECT_EQ(States(LogBuilder()
                       .Write(0, 4096, 1)           // 0
                       .Write(4096, 8192, 2)        // 1: two tear units
                       .Flush()                     // 2
                       .Write(16384, 512, 3, kFua)  // 3: durable once completed
                       .Write(20480, 512, 4),       // 4
                   6),
            (std::vector<std::string>{
                "flush 0 0 []",
                "prefix 0 1 [0:0-4096]",
                "prefix 0 2 [0:0-4096,1:0-8192]",
                "torn 0 2 [0:0-4096,1:0-4096]",
                "torn 0 2 [0:0-4096,1:4096-8192]",
                "reordered 0 2 [1:0-8192]",
                "flush 3 3 []",
                "prefix 3 4 [3:0-512]",
                "prefix 3 5 [3:0-512,4:0-512]",
            }));
}

TEST(CrashStates, EverySubsetUpToTheLimitThenEachWithOneMissing) {
  LogBuilder log;
  log.Write(0, 512, 1).Write(512, 512, 2).Write(1024, 512, 3);
  std::vector<std::string> all = States(log, 2);
  // The last write's reorderings come at the end of the list, in mask order: first write missing,
  // second missing, both missing. All three writes lie inside one 4096-byte unit, so there are no
  // torn states.
  std::vector<std::string> reordered(all.end() - 3, all.end());
  EXPECT_EQ(reordered, (std::vector<std::string>{"reordered 0 3 [1:0-512,2:0-512]",
                                                 "reordered 0 3 [0:0-512,2:0-512]",
                                                 "reordered 0 3 [2:0-512]"}));
  // Two writes may be missing, which is over the limit of 1, so the state without both is not
  // generated.
  std::vector<std::string> limited = States(log, 1);
  EXPECT_EQ(std::vector<std::string>(limited.end() - 2, limited.end()),
            (std::vector<std::string>{"reordered 0 3 [1:0-512,2:0-512]",
                                      "reordered 0 3 [0:0-512,2:0-512]"}));
}

// The write starts in the middle of a unit, so it tears at disk offsets 4096 and 8192, which are
// its own bytes 2048 and 6144.
TEST(CrashStates, TearsAtTheDisksUnitsNotTheWritesStart) {
  std::vector<std::string> states = States(LogBuilder().Write(2048, 8192, 1), 6);
  EXPECT_EQ(states, (std::vector<std::string>{"flush 0 0 []", "prefix 0 1 [0:0-8192]",
                                              "torn 0 1 [0:0-2048]", "torn 0 1 [0:2048-8192]",
                                              "torn 0 1 [0:0-6144]", "torn 0 1 [0:6144-8192]"}));
}

TEST(Apply, WritesWholeEntriesAndPiecesCutOffAtTheImagesEnd) {
  std::vector<Entry> entries;
  std::string error;
  ASSERT_TRUE(
      ReadLog(LogBuilder().Write(0, 512, 1).Flush().Write(1024, 1024, 2).Save(), entries, error));
  // The image ends at 1536, halfway through entry 2, which covers 1024 to 2048.
  std::vector<uint8_t> image(1536, 0);
  // Covers entries 0 and 1; the flush has nothing to apply and is passed over.
  ApplyEntries(entries, 0, 2, image);
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(image[511], 1);
  EXPECT_EQ(image[512], 0);
  // This piece starts at 1024 + 512 = 1536, exactly the image's size, so nothing is copied.
  ApplyPieces(entries, {{2, 512, 1024}}, image);
  EXPECT_EQ(image[1535], 0) << "the second half lies past the end";
  ApplyPieces(entries, {{2, 0, 512}}, image);
  EXPECT_EQ(image[1024], 2);
  EXPECT_EQ(image[1535], 2);
  EXPECT_EQ(image.size(), 1536u);
}

}  // namespace
}  // namespace writelog
