/*
 * Turns a recorded log of disk requests into the disk contents a power cut could leave. ReadLog
 * parses the file into entries; CrashStates walks them and describes each candidate state as a
 * flushed prefix plus pieces that name entries by index. ApplyEntries and ApplyPieces then build
 * such a state in the caller's image. Since pieces hold indexes and byte ranges instead of data,
 * the same unchanged entries have to be passed to all of these calls.
 */
#include "writeLog.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace writelog {

namespace {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kVersion = 1;
constexpr uint64_t kKnownFlags = kFlush | kFua | kDiscard | kMark;

uint64_t Le64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

uint32_t Le32(const uint8_t* bytes) { return static_cast<uint32_t>(Le64(bytes) & 0xffffffffu); }

// FUA is left out of the test on purpose: a FUA request is still a write and carries data.
bool IsWrite(const Entry& entry) { return (entry.flags & (kFlush | kDiscard | kMark)) == 0; }

// The writes since the flush before `end`, and that flush's index (0 when none).
std::vector<size_t> WritesSinceFlush(const std::vector<Entry>& entries, size_t end,
                                     size_t& flushed) {
  flushed = 0;
  for (size_t i = end; i > 0; --i) {
    if (entries[i - 1].flags & kFlush) {
      // This is one past the flush, so a flush at index 2 gives 3, the first entry that is not yet
      // durable.
      flushed = i;
      break;
    }
  }
  std::vector<size_t> writes;
  for (size_t i = flushed; i < end; ++i) {
    if (IsWrite(entries[i])) writes.push_back(i);
  }
  return writes;
}

Piece Whole(const std::vector<Entry>& entries, size_t entry) {
  return {entry, 0, entries[entry].length};
}

// The offsets within `entry` at which its tear units begin, after the first.
std::vector<uint64_t> TearPoints(const Entry& entry, uint64_t tearUnit) {
  std::vector<uint64_t> points;
  // Units are counted from the start of the disk. With 4096-byte units, a write of 8192 bytes at
  // 2048 crosses 4096 and 8192, which gives the points 2048 and 6144.
  uint64_t next = (entry.offset / tearUnit + 1) * tearUnit;
  for (; next < entry.offset + entry.length; next += tearUnit)
    points.push_back(next - entry.offset);
  return points;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kFlushPoint:
      return "flush";
    case Kind::kPrefix:
      return "prefix";
    case Kind::kTorn:
      return "torn";
    case Kind::kReordered:
      return "reordered";
  }
  return "?";
}

bool ReadLog(const std::string& path, std::vector<Entry>& entries, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (log.size() < 28 || Le64(&log[0]) != kMagic || Le64(&log[8]) != kVersion) {
    error = path + " is no write log";
    return false;
  }
  const uint64_t sector = Le32(&log[24]);
  // An entry header is read up to its byte 32, so a smaller sector could not hold one.
  if (sector < 32 || sector > 65536 || (sector & (sector - 1)) != 0) {
    error = path + ": bad sector size " + std::to_string(sector);
    return false;
  }
  // Cleared only once the header is accepted, so a refused file leaves the caller's entries as
  // they were.
  entries.clear();
  for (uint64_t at = sector; at + sector <= log.size();) {
    const uint8_t* header = &log[at];
    Entry entry;
    const uint64_t first = Le64(header), count = Le64(header + 8);
    entry.flags = Le64(header + 16);
    const uint64_t dataLength = Le64(header + 24);
    // These limits also keep the multiplications and the additions to `at` below from overflowing.
    if ((entry.flags & ~kKnownFlags) != 0 || count > (uint64_t{1} << 40) / sector ||
        first > (uint64_t{1} << 48) / sector || dataLength > sector * 64) {
      break;  // past the last entry
    }
    if ((entry.flags & kFlush) && (count != 0 || first != 0)) break;
    if (entry.flags == 0 && count == 0) break;  // never written: zeros
    entry.offset = first * sector;
    entry.length = count * sector;
    at += sector;
    if (entry.flags & kMark) {
      // A mark's data is skipped, not kept, and fills whole sectors: 100 bytes take up 512 when
      // the sector is 512.
      at += (dataLength + sector - 1) / sector * sector;
    } else if (IsWrite(entry)) {
      if (at + entry.length > log.size()) break;  // cut off by the end of the log
      entry.data.assign(log.begin() + static_cast<ptrdiff_t>(at),
                        log.begin() + static_cast<ptrdiff_t>(at + entry.length));
      at += entry.length;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

std::vector<CrashState> CrashStates(const std::vector<Entry>& entries, uint64_t tearUnit,
                                    size_t exhaustive) {
  std::vector<CrashState> states;
  for (size_t end = 0; end <= entries.size(); ++end) {
    if (end == 0 || (entries[end - 1].flags & kFlush)) {
      states.push_back({Kind::kFlushPoint, end, end, {}});
      continue;
    }
    // Discards and marks add no state of their own. Past this check `writes` holds at least entry
    // `end - 1`, so back() is valid.
    if (!IsWrite(entries[end - 1])) continue;
    size_t flushed;
    std::vector<size_t> writes = WritesSinceFlush(entries, end, flushed);
    const size_t last = writes.back();
    std::vector<Piece> before;
    for (size_t i = 0; i + 1 < writes.size(); ++i) before.push_back(Whole(entries, writes[i]));

    std::vector<Piece> pieces = before;
    pieces.push_back(Whole(entries, last));
    states.push_back({Kind::kPrefix, flushed, end, pieces});

    // Each point gives two states, the part before it alone and the part after it alone, both on
    // top of all earlier writes.
    for (uint64_t point : TearPoints(entries[last], tearUnit)) {
      pieces = before;
      pieces.push_back({last, 0, point});
      states.push_back({Kind::kTorn, flushed, end, pieces});
      pieces = before;
      pieces.push_back({last, point, entries[last].length});
      states.push_back({Kind::kTorn, flushed, end, pieces});
    }

    // Which of the earlier writes may be missing: not FUA ones.
    std::vector<size_t> optional;
    // `optional` holds positions in `writes`, not entry indexes; `missing` below is asked about
    // the same positions.
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
      if (!(entries[writes[i]].flags & kFua)) optional.push_back(i);
    }
    auto withMissing = [&](auto missing) {
      std::vector<Piece> kept;
      for (size_t i = 0; i + 1 < writes.size(); ++i) {
        if (!missing(i)) kept.push_back(Whole(entries, writes[i]));
      }
      kept.push_back(Whole(entries, last));
      states.push_back({Kind::kReordered, flushed, end, kept});
    };
    if (optional.size() <= exhaustive) {
      // Bit k drops the write at optional[k]. Mask 0 would drop nothing and repeat the prefix
      // state, so counting starts at 1; two optional writes give masks 1, 2 and 3.
      for (uint64_t mask = 1; mask < (uint64_t{1} << optional.size()); ++mask) {
        withMissing([&](size_t i) {
          auto at = std::find(optional.begin(), optional.end(), i);
          return at != optional.end() && (mask >> (at - optional.begin()) & 1);
        });
      }
    } else {
      // One state per optional write keeps the number linear where the subsets would double with
      // each write.
      for (size_t gone : optional) withMissing([&](size_t i) { return i == gone; });
    }
  }
  return states;
}

void ApplyEntries(const std::vector<Entry>& entries, size_t from, size_t end,
                  std::vector<uint8_t>& image) {
  for (size_t i = from; i < end; ++i) {
    if (IsWrite(entries[i])) ApplyPieces(entries, {Whole(entries, i)}, image);
  }
}

void ApplyPieces(const std::vector<Entry>& entries, const std::vector<Piece>& pieces,
                 std::vector<uint8_t>& image) {
  for (const Piece& piece : pieces) {
    const Entry& entry = entries[piece.entry];
    const uint64_t at = entry.offset + piece.begin;
    // Skipping here also keeps the subtraction on the next line from wrapping around.
    if (at >= image.size()) continue;
    const uint64_t length = std::min<uint64_t>(piece.end - piece.begin, image.size() - at);
    std::memcpy(&image[at], &entry.data[piece.begin], length);
  }
}

}  // namespace writelog
