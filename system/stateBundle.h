// The states a power cut could have left a disk in, bundled for the booted
// test system to read as its kernel would (read-states, readStates.c), and
// what it read in each.
//
// The bundle, all numbers little-endian:
//   a 4 KiB header: "tolvik states 1\n", then 64-bit numbers: image bytes,
//     states, index offset, index bytes, pool offset, results offset, results
//     bytes;
//   the image before the run, from byte 4096;
//   the index: per state its 64-bit hash and number of blocks, then that many
//     pairs of 32-bit numbers: a 4 KiB block of the image and the block of the
//     pool that it holds in the state (the other blocks are the image's);
//   the pool of distinct 4 KiB blocks;
//   the results area, zeros, where read-states writes "K HASH FACT" for each
//     state K and then "end".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace statebundle {

constexpr uint64_t kBlock = 4096;

class Writer {
 public:
  // `image`: the disk before the run, of which the first `imageBytes` (a
  // multiple of kBlock) hold the file system.
  Writer(const std::vector<uint8_t>& image, uint64_t imageBytes);

  // Adds the next state, known by `hash`: its first `imageBytes` bytes.
  void Add(uint64_t hash, const std::vector<uint8_t>& state);

  // Writes the bundle to `path`; false with `error` set when it cannot.
  bool Save(const std::string& path, std::string& error) const;

 private:
  const std::vector<uint8_t>& image_;
  uint64_t imageBytes_;
  uint64_t states_ = 0;
  std::vector<uint8_t> index_;
  std::vector<uint8_t> pool_;
  std::map<std::string, uint32_t> pooled_;  // block content: its place in the pool
};

// What read-states found in a state: the state's hash and FACT.
struct Fact {
  uint64_t hash;
  std::string text;
};

// What read-states found in each state of the bundle at `path`, in the order
// the states were added. False with `error` set when the results are missing,
// unfinished or out of order.
bool ReadFacts(const std::string& path, std::vector<Fact>& facts, std::string& error);

}  // namespace statebundle
