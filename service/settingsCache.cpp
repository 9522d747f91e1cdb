#include "settingsCache.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "zemutils/digest.h"
#include "zemutils/zemUtils.h"

using zemutils::Error;
using zemutils::ErrorKind;
using zemutils::JsonDocument;
using zemutils::JsonView;
using zemutils::Result;

namespace {

// What the settings cache keeps between calls. parsedSettings alone writes
// it, on every call; nothing resets it but a text that parses otherwise, or
// a shortage, which forgets what was kept.
struct SettingsCache {
  // The bytes last read, whose room follows the file (ReadWholeFile): read
  // into on every call, whatever `parsed` holds.
  std::string buffer;
  // Whether `size` and `digest` are those of the text `parsed` was read from.
  bool known = false;
  size_t size = 0;
  uint64_t digest = 0;
  // That text's document (its own copy of the text, unescaped), or the
  // reader's error with an empty document.
  Result<JsonDocument> parsed;
};

SettingsCache cache;

Error shortage() { return {"out of memory", ErrorKind::kShortage}; }

}  // namespace

Result<JsonView> parsedSettings(const std::string& path) {
  Result<std::string_view> content = zemutils::ReadWholeFile(path, cache.buffer);
  if (content.error) return {{}, std::move(content.error)};
  const std::string_view text = content.value;
  const uint64_t digest = zemutils::Digest(text);
  if (!cache.known || cache.size != text.size() || cache.digest != digest) {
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
    cache.known = true;
    cache.size = text.size();
    cache.digest = digest;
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
