#include "settingsCache.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "zemutils/zemUtils.h"

using zemutils::Error;
using zemutils::ErrorKind;
using zemutils::JsonDocument;
using zemutils::JsonView;
using zemutils::Result;

namespace {

// What the settings cache keeps between calls. parsedSettings alone writes
// it, on every call; nothing resets it but a text that reads otherwise, or a
// shortage, which forgets the text (`parsed` then answers for nothing).
struct SettingsCache {
  // The bytes read by this call, whose room follows the file (ReadWholeFile).
  std::string buffer;
  // The bytes `parsed` was read from: its first `size` bytes, or none when
  // `known` is false. Its room is a former `buffer`'s, the two swapped when a
  // text is parsed, so that keeping it copies nothing.
  std::string text;
  size_t size = 0;
  bool known = false;
  // That text's document (its own copy of the text, unescaped), or the
  // reader's error with an empty document.
  Result<JsonDocument> parsed;
};

SettingsCache cache;

Error shortage() { return {"out of memory", ErrorKind::kShortage}; }

// Whether `bytes` are the text `parsed` was read from: one pass, compared
// (cheaper than a digest at every size measured, and exact).
bool sameText(std::string_view bytes) {
  return cache.known && cache.size == bytes.size() &&
         std::memcmp(cache.text.data(), bytes.data(), bytes.size()) == 0;
}

}  // namespace

Result<JsonView> parsedSettings(const std::string& path) {
  Result<std::string_view> content = zemutils::ReadWholeFile(path, cache.buffer);
  if (content.error) return {{}, std::move(content.error)};
  const std::string_view text = content.value;
  if (!sameText(text)) {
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
    // The bytes read become the text kept; the next read goes into the room
    // of the text before (ReadWholeFile fits it to the file).
    cache.text.swap(cache.buffer);
    cache.size = text.size();
    cache.known = true;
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
