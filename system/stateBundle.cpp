/*
 * Packs disk states as differences from one base image and later parses the result text written
 * into the same file. Writer::Add grows an index and a pool in memory, and Writer::Save computes
 * the offsets from their final sizes and writes everything front to back. ReadFacts needs only the
 * header and the results area, so it works on a saved bundle once the booted system has answered
 * in it.
 */
#include "stateBundle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace statebundle {
namespace {

constexpr char kMagic[] = "tolvik states 1\n";
// Leaves out the string's closing NUL: the magic takes 16 bytes and the numbers start at byte 16,
// where readStates.c reads them.
constexpr size_t kMagicBytes = sizeof kMagic - 1;
// Room for one result line: "K HASH read " and 128 bytes in hex, with margin.
constexpr uint64_t kResultBytesPerState = 512;

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Undoes an 8-byte Put, starting from the highest byte.
uint64_t Get64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// 4096 stays 4096; 4097 becomes 8192.
uint64_t RoundUp(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

}  // namespace

// Only a reference to `image` is kept, so it must outlive the Writer and stay unchanged: Add
// compares against it and Save writes it.
Writer::Writer(const std::vector<uint8_t>& image, uint64_t imageBytes)
    : image_(image), imageBytes_(imageBytes) {}

void Writer::Add(uint64_t hash, const std::vector<uint8_t>& state) {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  // Compares whole blocks, so both images must hold at least imageBytes_ bytes.
  for (uint64_t at = 0; at < imageBytes_; at += kBlock) {
    if (std::memcmp(&state[at], &image_[at], kBlock) == 0) continue;
    std::string content(reinterpret_cast<const char*>(&state[at]), kBlock);
    // The number offered is the map's size before insertion. Map and pool grow together, so it is
    // also the new block's place in pool_; known content keeps its old number.
    auto [place, added] =
        pooled_.emplace(std::move(content), static_cast<uint32_t>(pooled_.size()));
    if (added) pool_.insert(pool_.end(), &state[at], &state[at] + kBlock);
    blocks.emplace_back(static_cast<uint32_t>(at / kBlock), place->second);
  }
  // The count precedes the pairs, hence the blocks were collected first. A state equal to the
  // image takes 16 bytes, with count 0.
  Put(index_, hash, 8);
  Put(index_, blocks.size(), 8);
  for (const auto& [where, pooled] : blocks) {
    Put(index_, where, 4);
    Put(index_, pooled, 4);
  }
  ++states_;
}

bool Writer::Save(const std::string& path, std::string& error) const {
  const uint64_t indexOffset = kBlock + imageBytes_;
  const uint64_t poolOffset = RoundUp(indexOffset + index_.size());
  const uint64_t resultsOffset = poolOffset + pool_.size();
  // Two states need 4096 + 1024 bytes, rounded up to 8192; the extra block leaves room for "end".
  const uint64_t resultsBytes = RoundUp(kBlock + states_ * kResultBytesPerState);
  std::vector<uint8_t> header(kMagic, kMagic + kMagicBytes);
  for (uint64_t value : {imageBytes_, states_, indexOffset, uint64_t{index_.size()}, poolOffset,
                         resultsOffset, resultsBytes}) {
    Put(header, value, 8);
  }
  header.resize(kBlock);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&out](const void* bytes, uint64_t length) {
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  };
  const std::vector<uint8_t> zeros(std::max(kBlock, resultsBytes), 0);
  put(header.data(), header.size());
  put(image_.data(), imageBytes_);
  put(index_.data(), index_.size());
  // Pads the index so that the pool begins at the offset the header gives.
  put(zeros.data(), poolOffset - indexOffset - index_.size());
  put(pool_.data(), pool_.size());
  put(zeros.data(), resultsBytes);
  out.close();
  // One check is enough: a failed open, write or close leaves the stream failed.
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

bool ReadFacts(const std::string& path, std::vector<Fact>& facts, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  uint8_t header[kBlock];
  if (!in.read(reinterpret_cast<char*>(header), kBlock) ||
      std::memcmp(header, kMagic, kMagicBytes) != 0) {
    error = path + " is no bundle of states";
    return false;
  }
  const uint8_t* numbers = header + kMagicBytes;
  const uint64_t resultsOffset = Get64(numbers + 40), resultsBytes = Get64(numbers + 48);
  std::string results(resultsBytes, '\0');
  in.seekg(static_cast<std::streamoff>(resultsOffset));
  if (!in.read(results.data(), static_cast<std::streamsize>(resultsBytes))) {
    error = "cannot read the results in " + path;
    return false;
  }
  // The text ends at the first zero byte, so an unanswered area yields no lines.
  results.resize(std::strlen(results.c_str()));
  std::istringstream lines(results);
  std::string line;
  facts.clear();
  while (std::getline(lines, line)) {
    if (line == "end") return true;
    unsigned long long state, hash;
    int consumed = 0;
    // "0 11 read 7b7d" sets `consumed` to 5, leaving "read 7b7d" as the fact. Requiring the state
    // to equal the number of facts so far rejects gaps and repeats. Matching hashes to states is
    // left to the caller.
    if (std::sscanf(line.c_str(), "%llu %llu %n", &state, &hash, &consumed) != 2 || consumed == 0 ||
        state != facts.size()) {
      error = "unexpected result line: " + line;
      return false;
    }
    facts.push_back({hash, line.substr(static_cast<size_t>(consumed))});
  }
  error = "the results in " + path + " are unfinished (" + std::to_string(facts.size()) +
          " states read)";
  return false;
}

}  // namespace statebundle
