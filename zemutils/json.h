// The JSON types shared by the library and the service, and the few document
// operations they use. Reading and writing are done by RapidJSON; what is here
// is the glue that makes its reader as strict as this code base needs and
// reports its failures as values.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace zemutils {

// Memory for JSON values. Running out of it throws std::bad_alloc, which
// ParseJsonText turns into an error of the kind kShortage: RapidJSON itself
// does not check for a failed allocation.
struct JsonHeap {
  static const bool kNeedFree = true;
  void* Malloc(size_t size);
  void* Realloc(void* block, size_t oldSize, size_t newSize);
  static void Free(void* block);
};

// The values of one document are carved from chunks of this allocator and
// freed all at once with the document. One chunk holds the values of a
// device-wide configuration of some 40 KB; only the pages used are touched.
// Being above the C library's first threshold for mapping memory, the first
// chunk raises it, so that later chunks come from the heap and go back to it
// without a system call.
struct JsonPool : rapidjson::MemoryPoolAllocator<JsonHeap> {
  JsonPool() : MemoryPoolAllocator(kChunkBytes) {}
  static constexpr size_t kChunkBytes = 256 * 1024;
};

// One JSON value inside a document (or a document's root): null, boolean,
// number, string, array or object. Strings are UTF-8 and may hold NUL bytes;
// an object keeps repeated member names in their order.
using JsonNode = rapidjson::GenericValue<rapidjson::UTF8<>, JsonPool>;

// One JSON value that owns its memory. A default-constructed value is JSON
// null, which also stands for "no value" wherever a lookup finds nothing.
using JsonValue = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, JsonHeap>;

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
std::string JsonText(const JsonNode& value);

// The root member named `key` (byte for byte), the last one when the name
// repeats; nullptr when there is none or the root is not an object.
JsonNode* FindRootMember(JsonDocument& document, std::string_view key);

// The value of `member`, a node of `document`, as a value of its own; takes
// the document's memory with it, without copying.
JsonValue TakeMember(JsonDocument&& document, JsonNode& member);

}  // namespace zemutils
