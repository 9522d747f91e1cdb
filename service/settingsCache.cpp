#include "settingsCache.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "zemutils/digest.h"
#include "zemutils/room.h"
#include "zemutils/zemUtils.h"

using zemutils::Error;
using zemutils::ErrorKind;
using zemutils::JsonDocument;
using zemutils::JsonView;
using zemutils::Result;

namespace {

// Texts up to this size are known again by their bytes, kept; longer ones by
// their size and digest, so that what a large file keeps between cycles is
// its document alone (the bytes would be a third copy of the text, beside
// the read buffer and the document). Both are one pass over the bytes read.
constexpr size_t kComparedBytes = zemutils::kSmallRoomBytes;

// What the settings cache keeps between calls. parsedSettings alone writes
// it, on every call; nothing resets it but a text that reads otherwise, or a
// shortage, which forgets the text (`parsed` then answers for nothing).
struct SettingsCache {
  // The bytes read by this call, whose room follows the file (ReadWholeFile).
  std::string buffer;
  // Whether `size`, `digest` and `text` are of the text `parsed` was read
  // from.
  bool known = false;
  size_t size = 0;
  uint64_t digest = 0;  // where `size` is above kComparedBytes
  std::string text;     // its bytes, where `size` is at most kComparedBytes
  // That text's document (its own copy of the text, unescaped), or the
  // reader's error with an empty document.
  Result<JsonDocument> parsed;
};

SettingsCache cache;

Error shortage() { return {"out of memory", ErrorKind::kShortage}; }

// The digest sameText and keepText take: of a text longer than
// kComparedBytes, else 0 (unused).
uint64_t digestOf(std::string_view bytes) {
  return bytes.size() > kComparedBytes ? zemutils::Digest(bytes) : 0;
}

// Whether `bytes` (of digestOf `digest`) are the text `parsed` was read
// from: compared with the bytes kept, or by their digest.
bool sameText(std::string_view bytes, uint64_t digest) {
  if (!cache.known || cache.size != bytes.size()) return false;
  if (bytes.size() <= kComparedBytes) {
    return std::memcmp(cache.text.data(), bytes.data(), bytes.size()) == 0;
  }
  return cache.digest == digest;
}

// Keeps what sameText needs to know `bytes` (of digestOf `digest`) again;
// false when short of memory for that.
bool keepText(std::string_view bytes, uint64_t digest) {
  cache.size = bytes.size();
  cache.digest = digest;
  if (bytes.size() > kComparedBytes) {
    cache.text.clear();  // its room kept: kComparedBytes at most
    return true;
  }
  try {
    cache.text.assign(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

Result<JsonView> parsedSettings(const std::string& path) {
  Result<std::string_view> content = zemutils::ReadWholeFile(path, cache.buffer);
  if (content.error) return {{}, std::move(content.error)};
  const std::string_view text = content.value;
  const uint64_t digest = digestOf(text);  // one pass, for a long text only
  if (!sameText(text, digest)) {
    cache.known = false;
    try {
      cache.parsed = {};  // the last document given back before the next is built
      cache.parsed = zemutils::ParseJsonText(text);
    } catch (const std::bad_alloc&) {  // the empty document's own allocator
      cache.parsed.error = shortage();
    }
    if (cache.parsed.error && cache.parsed.error.kind == ErrorKind::kShortage) {
      // Running short of memory says nothing about the text: nothing is kept.
      Error error = std::move(cache.parsed.error);
      cache.parsed.error = std::nullopt;
      return {{}, std::move(error)};
    }
    cache.known = keepText(text, digest);
  }
  if (cache.parsed.error) {
    try {
      return {{}, cache.parsed.error};  // its text copied
    } catch (const std::bad_alloc&) {
      return {{}, shortage()};
    }
  }
  return {cache.parsed.value.root, std::nullopt};
}
