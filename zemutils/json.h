// The JSON types shared by the library and the service, and the few document
// operations they use. Reading and writing are done by RapidJSON, which only
// json.cpp sees; what is here is the glue that makes its reader as strict as
// this code base needs and reports its failures as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace zemutils {

// One JSON value that owns its memory: null, boolean, number, string, array or
// object. Strings are UTF-8 and may hold NUL bytes; an object keeps repeated
// member names in their order. A default-constructed value is JSON null, which
// also stands for "no value" wherever a lookup finds nothing. It can be moved,
// not copied.
class JsonValue {
 public:
  JsonValue();
  ~JsonValue();
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;

  bool IsNull() const;
  bool IsNumber() const;
  bool IsString() const;
  // A number that is whole and within the range, exactly; else nothing.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // A number as the nearest double; 0 for anything else.
  double AsDouble() const;
  // A string's bytes, valid while the value lives; empty for anything else.
  std::string_view AsString() const;

 private:
  friend struct JsonAccess;
  // The library's document, in place: no allocation of its own.
  alignas(8) unsigned char storage_[16 * sizeof(void*)];
};

// One parsed JSON text. A document that failed to load has a null root.
struct JsonDocument {
  JsonValue root;
};

// Parses `text` as exactly one strict JSON value (RFC 8259): whitespace
// around it only; no comments, trailing commas, NaN or trailing text; strings
// valid UTF-8, escapes included; numbers within the range of a double. A
// leading UTF-8 byte order mark is skipped. A NUL byte anywhere is an error.
// Errors, with a null root: the reader's message and the byte offset, as
// "Invalid value. (offset 12)"; of the kind kShortage, "out of memory", also
// for any text longer than kLongestText.
[[nodiscard]] Result<JsonDocument> ParseJsonText(std::string_view text);

// The longest text read as JSON: 1 GiB, beyond what a 32-bit device can hold
// twice, and far below what would overflow the reader's counts.
inline constexpr size_t kLongestText = size_t{1} << 30;

// A root member as ReadRootMember finds it, without a document: its type
// and, for a number or a string, its value, read as JsonValue reads it. A
// string's bytes stay in the text it was read from.
class JsonMember {
 public:
  enum class Type { kMissing, kNull, kNumber, kString, kOther };

  JsonMember() = default;
  static JsonMember Of(Type type) { return JsonMember(type); }
  static JsonMember Number(int64_t whole);
  static JsonMember Number(uint64_t whole);
  static JsonMember Number(double real);
  static JsonMember String(std::string_view text);

  // kMissing when the root is not an object or has no member of that name;
  // kOther for a boolean, an array or an object.
  Type GetType() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  // As JsonValue's.
  std::optional<int64_t> AsInt64() const { return int64_; }
  std::optional<uint64_t> AsUint64() const { return uint64_; }
  double AsDouble() const { return real_; }
  std::string_view AsString() const { return text_; }

 private:
  explicit JsonMember(Type type) : type_(type) {}
  Type type_ = Type::kMissing;
  std::optional<int64_t> int64_;
  std::optional<uint64_t> uint64_;
  double real_ = 0;
  std::string_view text_;
};

// Checks `text` exactly as ParseJsonText does (the same errors, with the same
// offsets) and finds the root member named `key` (byte for byte), the last
// one when the name repeats, without building a document: ReadRootMembersInPlace
// on a copy of the text made for the call and given back before it returns,
// the member's string kept in another copy until the next call. Short of
// memory for either: "out of memory", of the kind kShortage. One thread at a
// time.
[[nodiscard]] Result<JsonMember> ReadRootMember(std::string_view text, std::string_view key);

// Checks `text` as ReadRootMember does and finds, in one read, the root member
// named keys[i] (distinct names) for each i, into found[i] (kMissing where there
// is none; meaningful only without an error). `buffer` holds the same bytes
// as `text` (another copy, left unchanged) and, after them, one byte that may be
// written. The reader unescapes the text in `buffer`, which no longer holds it
// once read; a string found lives there. `text` is read only where it is refused
// or nested more than 512 deep (read again by ParseJsonText to say the same as
// it does). The reader's stack is kept from call to call up to a few KiB (a
// nesting depth of some hundreds). One thread at a time.
[[nodiscard]] Error ReadRootMembersInPlace(char* buffer, std::string_view text,
                                           std::span<const std::string_view> keys,
                                           std::span<JsonMember> found);

// A document whose root is an empty object, ready for members to be set.
JsonDocument NewObjectDocument();

// Sets the root object's member `key` to `value`, replacing any of that name.
// The root must be an object.
void SetRootMember(JsonDocument& document, std::string_view key, int64_t value);

// `value` as compact JSON text: no whitespace, no final line feed.
std::string JsonText(const JsonValue& value);

// The value of the root member named `key` (byte for byte), the last one when
// the name repeats, as a value of its own: it takes the document's memory with
// it, without copying. Nothing when there is no such member or the root is
// not an object.
std::optional<JsonValue> TakeRootMember(JsonDocument&& document, std::string_view key);

}  // namespace zemutils
