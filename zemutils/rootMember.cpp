#include "rootMember.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "digest.h"
#include "room.h"
#include "zemUtils.h"

namespace zemutils {

namespace {

// Whether `a` and `b` hold the same bytes (a plain memcmp: the size-optimised
// build calls a comparison of string views rather than inlining it).
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// What the configuration last read as JSON gave, for the names asked. A root
// member's value, or the error, is a function of the text's bytes and the
// member's name alone: the same bytes again give the same answers without
// being read as JSON. The text is known by its size and its 64-bit digest
// alone, so that what is kept does not grow with it.
struct Settled {
  struct Member {
    std::string key;
    std::string string;  // the member's bytes, where it is a string
    Result<JsonMember> found;
  };
  bool known = false;  // `size` and `digest` are of the text the members were found in
  size_t size = 0;
  uint64_t digest = 0;
  std::array<Member, 2> members;  // the last two names asked, with their answers when `known`
  size_t count = 0;               // the first `count` of `members` have names
  size_t next = 0;                // the one a new name replaces
};

Settled settled;

// The member of `settled` named `key`, or nullptr.
Settled::Member* Named(std::string_view key) {
  for (size_t i = 0; i < settled.count; ++i) {
    if (Same(settled.members[i].key, key)) return &settled.members[i];
  }
  return nullptr;
}

// Makes `key` one of the names asked, in place of the older of two others.
// False when short of memory for it.
bool AddName(std::string_view key) {
  if (Named(key) != nullptr) return true;
  Settled::Member& member = settled.members[settled.next];
  try {
    AssignFitted(member.key, key);
  } catch (const std::bad_alloc&) {
    return false;
  }
  settled.next = (settled.next + 1) % settled.members.size();
  settled.count = std::min(settled.count + 1, settled.members.size());
  return true;
}

// Keeps `found` (with `error`) as `member`'s answer, a string copied. False
// when short of memory for that.
bool Keep(Settled::Member& member, const JsonMember& found, const Error& error) {
  try {
    AssignFitted(member.string, found.AsString());
    member.found.error = error;
  } catch (const std::bad_alloc&) {
    return false;
  }
  member.found.value = found.IsString() ? JsonMember::String(member.string) : found;
  return true;
}

// The root member `key` of the `used` bytes read into `buffer`, which may be
// overwritten (one byte past them too). Bytes of the size and digest of the
// last text's give the answer found there; other bytes are read, once for
// every name asked.
Result<JsonMember> FindInText(std::string& buffer, size_t used, std::string_view key) {
  const std::string_view text(buffer.data(), used);
  const uint64_t digest = Digest(text);
  const bool same = settled.known && settled.size == used && settled.digest == digest;
  if (same) {
    if (const Settled::Member* member = Named(key)) {
      try {
        return member->found;  // an error's text is copied
      } catch (const std::bad_alloc&) {
        return {JsonMember(), {"out of memory", ErrorKind::kShortage}};
      }
    }
  }
  // Read whole for the names asked so far and this one.
  settled.known = false;
  const bool named = AddName(key);
  std::array<std::string_view, 2> keys{key};
  size_t count = 1;
  if (named) {
    count = settled.count;
    for (size_t i = 0; i < count; ++i) keys[i] = settled.members[i].key;
  }
  std::array<JsonMember, 2> found;
  Error error;
  try {
    // The text as read, for the document reader where the text is refused;
    // given back once read.
    const std::string unchanged(text);
    error = ReadRootMembersInPlace(buffer.data(), unchanged, std::span(keys.data(), count),
                                   std::span(found.data(), count));
  } catch (const std::bad_alloc&) {
    error = Error("out of memory", ErrorKind::kShortage);
  }
  // Running short of memory says nothing about the text: nothing is kept.
  if (error && error.kind != ErrorKind::kUnusable) return {JsonMember(), std::move(error)};
  size_t asked = 0;
  bool kept = named;
  for (size_t i = 0; i < count; ++i) {
    if (Same(keys[i], key)) asked = i;
    if (kept) kept = Keep(settled.members[i], found[i], error);
  }
  if (kept) {
    settled.known = true;
    settled.size = used;
    settled.digest = digest;
  }
  if (error) return {JsonMember(), std::move(error)};
  return {found[asked], std::nullopt};
}

}  // namespace

Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key) {
  // The bytes of the file last read; the member found may point into them.
  static std::string buffer;
  Result<std::string_view> content = ReadWholeFile(path, buffer);
  if (content.error) return {JsonMember(), std::move(content.error)};
  return FindInText(buffer, content.value.size(), key);
}

}  // namespace zemutils
