#include "rootMember.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "zemUtils.h"

namespace zemutils {

namespace {

// What the configuration last read as JSON gave. A root member's value, or
// the error, is a function of the text's bytes and the member's name alone:
// the same bytes again give the same answer without being read as JSON.
struct Settled {
  struct Member {
    std::string key;
    std::string string;  // the member's bytes, where it is a string
    Result<JsonMember> found;
  };
  std::string text;  // the bytes read, when `known`; at most kKeptTextBytes
  bool known = false;
  std::array<Member, 2> members;  // the status cycle's two lookups
  size_t count = 0;               // the first `count` of `members` were found in `text`
  size_t next = 0;                // the one replaced by another name
};

// Whether `a` and `b` hold the same bytes (a plain memcmp: the size-optimised
// build calls a comparison of string views rather than inlining it).
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Keeps `found` as the answer for `key` in `settled`'s text, a string
// copied; short of memory for that, forgets the text instead.
void Remember(Settled& settled, std::string_view key, const Result<JsonMember>& found) {
  Settled::Member& member = settled.members[settled.next];
  try {
    member.key.assign(key);
    member.string.assign(found.value.AsString());
    member.found.error = found.error;
  } catch (const std::bad_alloc&) {
    settled.known = false;
    return;
  }
  member.found.value = found.value.IsString() ? JsonMember::String(member.string) : found.value;
  settled.next = (settled.next + 1) % settled.members.size();
  settled.count = std::min(settled.count + 1, settled.members.size());
}

// The root member `key` of the `used` bytes read into `buffer`, which may be
// overwritten (one byte past them too). Bytes the same as the last text's
// give the answer found there; other bytes are kept and read.
Result<JsonMember> FindInText(std::string& buffer, size_t used, std::string_view key) {
  static Settled settled;
  const std::string_view text(buffer.data(), used);
  if (settled.known && Same(text, settled.text)) {
    for (size_t i = 0; i < settled.count; ++i) {
      const Settled::Member& member = settled.members[i];
      if (!Same(member.key, key)) continue;
      try {
        return member.found;  // an error's text is copied
      } catch (const std::bad_alloc&) {
        return {JsonMember(), {"out of memory", ErrorKind::kShortage}};
      }
    }
  } else {
    settled.known = false;
    settled.count = 0;
    settled.next = 0;  // members are kept from the first on: the first `count` are this text's
    if (used > kKeptTextBytes) {
      std::string().swap(settled.text);
      return ReadRootMember(text, key);
    }
    try {
      settled.text.assign(text);
    } catch (const std::bad_alloc&) {
      return ReadRootMember(text, key);
    }
    settled.known = true;
  }
  Result<JsonMember> found = ReadRootMemberInPlace(buffer.data(), settled.text, key);
  // Running short of memory says nothing about the text.
  if (found.error && found.error.kind != ErrorKind::kUnusable) return found;
  Remember(settled, key, found);
  return found;
}

}  // namespace

Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key) {
  // The bytes of the file last read; the member found may point into them.
  static std::string buffer;
  if (buffer.capacity() > kKeptTextBytes) std::string().swap(buffer);
  Result<std::string_view> content = ReadWholeFile(path, buffer);
  if (content.error) return {JsonMember(), std::move(content.error)};
  return FindInText(buffer, content.value.size(), key);
}

}  // namespace zemutils
