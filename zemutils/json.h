// The JSON types shared by the library and the service, and the few document
// operations they use. Reading and writing are done by RapidJSON, which only
// json.cpp sees; what is here is the glue that makes its reader as strict as
// this code base needs and reports its failures as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A JSON value seen where it lives, in a document or a JsonValue, without
// owning it: valid while that lives and is not changed. A default-constructed
// view is no value, which reads as JSON null.
class JsonView {
 public:
  JsonView() = default;
  JsonView(const JsonValue& value);  // NOLINT: a value is seen as itself

  // False for no value (a lookup that found nothing).
  bool Exists() const { return node_ != nullptr; }
  // As JsonValue's; no value reads as null.
  bool IsNull() const;
  bool IsNumber() const;
  bool IsString() const;
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  double AsDouble() const;
  std::string_view AsString() const;

 private:
  friend struct JsonAccess;
  explicit JsonView(const void* node) : node_(node) {}
  const void* node_ = nullptr;  // the reader's value, as json.cpp alone knows it
};

// The member named `key` (byte for byte) of the object `object`, the last one
// when the name repeats, seen where it lives; no value when there is none or
// `object` is not an object.
JsonView MemberOf(JsonView object, std::string_view key);

// A document whose root is an empty object, ready for members to be set.
JsonDocument NewObjectDocument();

// Sets the root object's member `key` to `value`, replacing any of that name.
// The root must be an object.
void SetRootMember(JsonDocument& document, std::string_view key, int64_t value);

// `value` as compact JSON text: no whitespace, no final line feed; "null" for
// no value.
std::string JsonText(JsonView value);

// The value of the root member named `key` (byte for byte), the last one when
// the name repeats, as a value of its own: it takes the document's memory with
// it, without copying. Nothing when there is no such member or the root is
// not an object.
std::optional<JsonValue> TakeRootMember(JsonDocument&& document, std::string_view key);

}  // namespace zemutils
