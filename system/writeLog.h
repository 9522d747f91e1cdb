// A disk's write log in the dm-log-writes format (as QEMU's blklogwrites
// driver records it), and the states a power cut could leave the disk in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace writelog {

enum : uint64_t { kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8 };

// One logged request, in the order the requests completed. A flush carries
// no data; a discard's range is in `offset`/`length` but it carries no data.
struct Entry {
  uint64_t offset = 0;  // bytes from the start of the disk
  uint64_t length = 0;  // bytes
  uint64_t flags = 0;
  std::vector<uint8_t> data;  // `length` bytes for a write
};

// Reads the whole log at `path`. The header's entry count is updated only on
// flushes, so entries are read to the end of the file, until one that cannot
// be an entry. Returns false with `error` set when the file is no such log.
bool ReadLog(const std::string& path, std::vector<Entry>& entries, std::string& error);

// The part [begin, end) of entry `entry`'s data, in bytes from its start.
struct Piece {
  size_t entry;
  uint64_t begin;
  uint64_t end;
};

enum class Kind { kFlushPoint, kPrefix, kTorn, kReordered };
const char* KindName(Kind kind);

// A state the disk may hold after a power cut: every write before entry
// `flushed` (a flush, or the start of the log) applied in full, then `pieces`
// on top, in order. `position` is the number of entries that had completed
// when the power was cut: what had happened by then, such as a printed line,
// is what the entries before it say.
struct CrashState {
  Kind kind;
  size_t flushed;
  size_t position;
  std::vector<Piece> pieces;
};

// Every state a power cut may leave, given that a flush makes every write
// completed before it durable and that a disk may write the writes since the
// last flush in any order, tearing a write only at `tearUnit` bytes:
//  - each flush point;
//  - each in-order prefix of the writes since the last flush;
//  - each such prefix with its last write torn: only its first or only its
//    last tear units written;
//  - reorderings: a prefix with earlier writes since the flush missing. Every
//    subset that keeps the prefix's last write when at most `exhaustive`
//    writes precede it; otherwise those missing exactly one write.
// FUA writes are never missing once completed.
std::vector<CrashState> CrashStates(const std::vector<Entry>& entries, uint64_t tearUnit,
                                    size_t exhaustive);

// Applies entries [0, end) in full to `image`, which starts at entry `from`
// already applied; writes past the image's end are cut off.
void ApplyEntries(const std::vector<Entry>& entries, size_t from, size_t end,
                  std::vector<uint8_t>& image);

// Applies `pieces` to `image`, cut off at its end.
void ApplyPieces(const std::vector<Entry>& entries, const std::vector<Piece>& pieces,
                 std::vector<uint8_t>& image);

}  // namespace writelog
