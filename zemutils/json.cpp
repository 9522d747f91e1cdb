#include "json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zemutils {

// Memory for JSON values. Running out of it throws std::bad_alloc, which
// ParseJsonText turns into an error of the kind kShortage: RapidJSON itself
// does not check for a failed allocation.
struct JsonHeap {
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void* Realloc(void* block, size_t, size_t newSize) {
    if (newSize == 0) {
      std::free(block);
      return nullptr;
    }
    void* moved = std::realloc(block, newSize);
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
  }
  static void Free(void* block) { std::free(block); }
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

// One value inside a document, and a document: a value with its own pool,
// which is what a JsonValue holds.
using JsonNode = rapidjson::GenericValue<rapidjson::UTF8<>, JsonPool>;
using JsonTree = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPool, JsonHeap>;

// The document inside a JsonValue.
struct JsonAccess {
  static JsonTree& Tree(JsonValue& value) {
    return *std::launder(reinterpret_cast<JsonTree*>(value.storage_));
  }
  static const JsonTree& Tree(const JsonValue& value) {
    return *std::launder(reinterpret_cast<const JsonTree*>(value.storage_));
  }
};

namespace {

const JsonTree& TreeOf(const JsonValue& value) { return JsonAccess::Tree(value); }
JsonTree& TreeOf(JsonValue& value) { return JsonAccess::Tree(value); }

}  // namespace

JsonValue::JsonValue() {
  static_assert(sizeof(JsonTree) <= sizeof storage_ && alignof(JsonTree) <= 8);
  new (storage_) JsonTree();
}

JsonValue::~JsonValue() { TreeOf(*this).~JsonTree(); }

JsonValue::JsonValue(JsonValue&& other) noexcept {
  new (storage_) JsonTree(std::move(TreeOf(other)));
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  TreeOf(*this) = std::move(TreeOf(other));
  return *this;
}

bool JsonValue::IsNull() const { return TreeOf(*this).IsNull(); }
bool JsonValue::IsNumber() const { return TreeOf(*this).IsNumber(); }
bool JsonValue::IsString() const { return TreeOf(*this).IsString(); }

std::optional<int64_t> JsonValue::AsInt64() const {
  const JsonTree& tree = TreeOf(*this);
  if (!tree.IsInt64()) return std::nullopt;
  return tree.GetInt64();
}

std::optional<uint64_t> JsonValue::AsUint64() const {
  const JsonTree& tree = TreeOf(*this);
  if (!tree.IsUint64()) return std::nullopt;
  return tree.GetUint64();
}

double JsonValue::AsDouble() const {
  const JsonTree& tree = TreeOf(*this);
  return tree.IsNumber() ? tree.GetDouble() : 0;
}

std::string_view JsonValue::AsString() const {
  const JsonTree& tree = TreeOf(*this);
  if (!tree.IsString()) return {};
  return {tree.GetString(), tree.GetStringLength()};
}

namespace {

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag |         // no recursion, however deep
    rapidjson::kParseNumbersAsStringsFlag |  // values read by RawNumber below
    rapidjson::kParseInsituFlag;             // strings unescaped in place (Parse)

// Swallows what UTF-8 validation copies.
struct NoOutput {
  void Put(char) {}
};

// True when the unescaped string at `text` is valid UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF). The reader passes raw bytes
// through unchecked without being asked (asking makes it check every byte
// of every string, ASCII too), and unescapes a lone \uDC00..\uDFFF into a
// surrogate of its own.
bool IsUtf8(const char* text, rapidjson::SizeType length) {
  const char* end = text + length;
  const char* first = std::find_if(text, end, [](char c) { return c & 0x80; });
  // A bounded stream: a sequence cut short at the end reads NUL bytes.
  rapidjson::MemoryStream in(first, static_cast<size_t>(end - first));
  NoOutput out;
  while (in.Tell() < static_cast<size_t>(end - first)) {
    if (!rapidjson::UTF8<>::Validate(in, out)) return false;
  }
  return true;
}

// Builds `document` from the reader's events, refusing any string that is not
// valid UTF-8 once unescaped.
struct CheckedBuilder {
  JsonTree& document;
  bool invalidString = false;
  bool numberTooBig = false;

  bool Null() { return document.Null(); }
  bool Bool(bool b) { return document.Bool(b); }
  bool Int(int i) { return document.Int(i); }
  bool Uint(unsigned i) { return document.Uint(i); }
  bool Int64(int64_t i) { return document.Int64(i); }
  bool Uint64(uint64_t i) { return document.Uint64(i); }
  bool Double(double d) { return document.Double(d); }
  // The reader has checked the number's form; its value is read here: a whole
  // number within 64 bits exactly, anything else rounded correctly to the
  // nearest double by the C library (the reader's own rounding of long
  // numbers trips over undefined behaviour in this version).
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const char* end = text + length;
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (*text == '-') {
        int64_t whole;
        if (std::from_chars(text, end, whole).ec == std::errc()) return document.Int64(whole);
      } else {
        uint64_t whole;
        if (std::from_chars(text, end, whole).ec == std::errc()) return document.Uint64(whole);
      }
    }
    const std::string number(text, length);  // for strtod, which reads up to a NUL
    double real = std::strtod(number.c_str(), nullptr);
    numberTooBig = std::isinf(real);
    return !numberTooBig && document.Double(real);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return Checked(text, length) && document.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return Checked(text, length) && document.Key(text, length, copy);
  }
  bool StartObject() { return document.StartObject(); }
  bool EndObject(rapidjson::SizeType count) { return document.EndObject(count); }
  bool StartArray() { return document.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return document.EndArray(count); }

  bool Checked(const char* text, rapidjson::SizeType length) {
    invalidString = !IsUtf8(text, length);
    return !invalidString;
  }
};

// Parses the `length` bytes at `text` into `document`. The text is copied
// into the document's own memory and unescaped there, so that its strings
// need no copy of their own and live as long as the document.
rapidjson::ParseResult Parse(const char* text, size_t length, JsonTree& document) {
  char* buffer = static_cast<char*>(document.GetAllocator().Malloc(length + 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  rapidjson::ParseResult result;
  auto generate = [&](JsonTree& handler) {
    rapidjson::InsituStringStream in(buffer);
    JsonHeap stackHeap;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonHeap> reader(&stackHeap);
    CheckedBuilder builder{handler};
    result = reader.Parse<kParseFlags>(in, builder);
    if (builder.invalidString) {
      result.Set(rapidjson::kParseErrorStringInvalidEncoding, result.Offset());
    } else if (builder.numberTooBig) {
      result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
    }
    return !result.IsError();
  };
  document.Populate(generate);
  return result;
}

Result<JsonDocument> Invalid(rapidjson::ParseErrorCode code, size_t offset) {
  return {JsonDocument{}, std::string(rapidjson::GetParseError_En(code)) + " (offset " +
                              std::to_string(offset) + ")"};
}

}  // namespace

Result<JsonDocument> ParseJsonText(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  // The reader takes a NUL byte for the end of the text. Any raw NUL makes a
  // text invalid, as a stray byte or as a control character in a string: the
  // text before it is parsed alone, so that the reader says what it makes of
  // a text cut there.
  size_t end = std::min(text.find('\0', start), text.size());
  try {
    JsonDocument document;
    rapidjson::ParseResult result = Parse(text.data() + start, end - start, TreeOf(document.root));
    if (result.IsError()) return Invalid(result.Code(), start + result.Offset());
    if (end < text.size()) return Invalid(rapidjson::kParseErrorDocumentRootNotSingular, end);
    return {std::move(document), std::nullopt};
  } catch (const std::bad_alloc&) {
    return {JsonDocument{}, {"out of memory", ErrorKind::kShortage}};
  }
}

namespace {

// The root member named `key`, the last one when the name repeats; nullptr
// when there is none or the root is not an object.
JsonNode* FindRootMember(JsonTree& root, std::string_view key) {
  if (!root.IsObject()) return nullptr;
  JsonNode* found = nullptr;
  auto members = root.MemberBegin();
  for (rapidjson::SizeType i = 0; i < root.MemberCount(); ++i) {
    const JsonNode& name = members[i].name;
    if (name.GetStringLength() == key.size() &&
        std::memcmp(name.GetString(), key.data(), key.size()) == 0) {
      found = &members[i].value;
    }
  }
  return found;
}

}  // namespace

JsonDocument NewObjectDocument() {
  JsonDocument document;
  TreeOf(document.root).SetObject();
  return document;
}

void SetRootMember(JsonDocument& document, std::string_view key, int64_t value) {
  JsonTree& root = TreeOf(document.root);
  if (JsonNode* member = FindRootMember(root, key)) {
    member->SetInt64(value);
    return;
  }
  JsonPool& pool = root.GetAllocator();
  JsonNode name(key.data(), static_cast<rapidjson::SizeType>(key.size()), pool);
  root.AddMember(name, JsonNode(value), pool);
}

std::string JsonText(const JsonValue& value) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  TreeOf(value).Accept(writer);
  return std::string(text.GetString(), text.GetSize());
}

std::optional<JsonValue> TakeRootMember(JsonDocument&& document, std::string_view key) {
  JsonTree& root = TreeOf(document.root);
  JsonNode* member = FindRootMember(root, key);
  if (member == nullptr) return std::nullopt;
  JsonNode value(std::move(*member));
  // The old root's nodes stay in the pool unreferenced; pooled nodes need no
  // destruction, so nothing walks them.
  static_cast<JsonNode&>(root) = std::move(value);
  return std::move(document.root);
}

}  // namespace zemutils
