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
// "Invalid value. (offset 12)"; of the kind kShortage, "out of memory".
[[nodiscard]] Result<JsonDocument> ParseJsonText(std::string_view text);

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
