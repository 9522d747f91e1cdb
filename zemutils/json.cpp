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
#include <limits>
#include <new>
#include <utility>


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

// The document inside a JsonValue, and the value a JsonView sees.
struct JsonAccess {
  static JsonTree& Tree(JsonValue& value) {
    return *std::launder(reinterpret_cast<JsonTree*>(value.storage_));
  }
  static const JsonTree& Tree(const JsonValue& value) {
    return *std::launder(reinterpret_cast<const JsonTree*>(value.storage_));
  }
  static const JsonNode* Node(JsonView view) { return static_cast<const JsonNode*>(view.node_); }
  static JsonView View(const JsonNode* node) { return JsonView(node); }
};

namespace {

JsonTree& TreeOf(JsonValue& value) { return JsonAccess::Tree(value); }

// JSON null, for a view of no value.
const JsonNode kNull;

const JsonNode& NodeOf(JsonView view) {
  const JsonNode* node = JsonAccess::Node(view);
  return node != nullptr ? *node : kNull;
}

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

bool JsonValue::IsNull() const { return JsonView(*this).IsNull(); }
bool JsonValue::IsNumber() const { return JsonView(*this).IsNumber(); }
bool JsonValue::IsString() const { return JsonView(*this).IsString(); }
std::optional<int64_t> JsonValue::AsInt64() const { return JsonView(*this).AsInt64(); }
std::optional<uint64_t> JsonValue::AsUint64() const { return JsonView(*this).AsUint64(); }
double JsonValue::AsDouble() const { return JsonView(*this).AsDouble(); }
std::string_view JsonValue::AsString() const { return JsonView(*this).AsString(); }

JsonView::JsonView(const JsonValue& value)
    : node_(static_cast<const JsonNode*>(&JsonAccess::Tree(value))) {}

bool JsonView::IsNull() const { return NodeOf(*this).IsNull(); }
bool JsonView::IsNumber() const { return NodeOf(*this).IsNumber(); }
bool JsonView::IsString() const { return NodeOf(*this).IsString(); }

std::optional<int64_t> JsonView::AsInt64() const {
  const JsonNode& node = NodeOf(*this);
  if (!node.IsInt64()) return std::nullopt;
  return node.GetInt64();
}

std::optional<uint64_t> JsonView::AsUint64() const {
  const JsonNode& node = NodeOf(*this);
  if (!node.IsUint64()) return std::nullopt;
  return node.GetUint64();
}

double JsonView::AsDouble() const {
  const JsonNode& node = NodeOf(*this);
  return node.IsNumber() ? node.GetDouble() : 0;
}

std::string_view JsonView::AsString() const {
  const JsonNode& node = NodeOf(*this);
  if (!node.IsString()) return {};
  return {node.GetString(), node.GetStringLength()};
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
  // ASCII is passed eight bytes at a time.
  const char* first = text;
  for (uint64_t word; end - first >= 8; first += 8) {
    std::memcpy(&word, first, 8);
    if (word & 0x8080808080808080u) break;
  }
  first = std::find_if(first, end, [](char c) { return c & 0x80; });
  // A bounded stream: a sequence cut short at the end reads NUL bytes.
  rapidjson::MemoryStream in(first, static_cast<size_t>(end - first));
  NoOutput out;
  while (in.Tell() < static_cast<size_t>(end - first)) {
    if (!rapidjson::UTF8<>::Validate(in, out)) return false;
  }
  return true;
}

// Parses a number whose form the reader has checked: a whole number within
// 64 bits exactly, anything else rounded correctly to the nearest double by
// the C library (the reader's own rounding of long numbers trips over
// undefined behaviour in this version). False when it is too big for a double.
template <typename Sink>
bool SendNumber(const char* text, rapidjson::SizeType length, Sink& sink) {
  const char* end = text + length;
  if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
    if (*text == '-') {
      int64_t whole;
      if (std::from_chars(text, end, whole).ec == std::errc()) return sink.Int64(whole);
    } else {
      uint64_t whole;
      if (std::from_chars(text, end, whole).ec == std::errc()) return sink.Uint64(whole);
    }
  }
  // strtod (exact, and it tells too big from too small to be more than zero)
  // reads up to a NUL: the number is copied, on the stack when short. The C++
  // library's exact reader (std::from_chars) is quicker, but some 20 KB of
  // code and tables in a static binary, and numbers are read only from a text
  // unlike the last one read.
  char shortCopy[64];
  std::string longCopy;
  const char* copy = shortCopy;
  if (length < sizeof shortCopy) {
    std::memcpy(shortCopy, text, length);
    shortCopy[length] = '\0';
  } else {
    longCopy.assign(text, length);
    copy = longCopy.c_str();
  }
  double real = std::strtod(copy, nullptr);
  return !std::isinf(real) && sink.Double(real);
}

// Passes the reader's events on to `sink`, refusing any string that is not
// valid UTF-8 once unescaped and any number too big for a double, and saying
// which it was.
template <typename Sink>
struct Checked {
  Sink& sink;
  bool invalidString = false;
  bool numberTooBig = false;

  bool Null() { return sink.Null(); }
  bool Bool(bool b) { return sink.Bool(b); }
  bool Int(int i) { return sink.Int64(i); }
  bool Uint(unsigned i) { return sink.Uint64(i); }
  bool Int64(int64_t i) { return sink.Int64(i); }
  bool Uint64(uint64_t i) { return sink.Uint64(i); }
  bool Double(double d) { return sink.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    numberTooBig = !SendNumber(text, length, sink);
    return !numberTooBig;
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return Valid(text, length) && sink.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return Valid(text, length) && sink.Key(text, length, copy);
  }
  bool StartObject() { return sink.StartObject(); }
  bool EndObject(rapidjson::SizeType count) { return sink.EndObject(count); }
  bool StartArray() { return sink.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return sink.EndArray(count); }

  bool Valid(const char* text, rapidjson::SizeType length) {
    invalidString = !IsUtf8(text, length);
    return !invalidString;
  }
};

// Runs `reader` over the NUL-terminated text at `buffer`, unescaping it in
// place, with its events checked on their way to `sink`.
template <typename Reader, typename Sink>
rapidjson::ParseResult ParseChecked(Reader& reader, char* buffer, Sink& sink) {
  rapidjson::InsituStringStream in(buffer);
  Checked<Sink> checked{sink};
  rapidjson::ParseResult result = reader.template Parse<kParseFlags>(in, checked);
  if (checked.invalidString) {
    result.Set(rapidjson::kParseErrorStringInvalidEncoding, result.Offset());
  } else if (checked.numberTooBig) {
    result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
  }
  return result;
}

// Parses the `length` bytes at `text` into `document`. The text is copied
// into the document's own memory and unescaped there, so that its strings
// need no copy of their own and live as long as the document.
rapidjson::ParseResult Parse(const char* text, size_t length, JsonTree& document) {
  char* buffer = static_cast<char*>(document.GetAllocator().Malloc(length + 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  rapidjson::ParseResult result;
  auto generate = [&](JsonTree& handler) {
    JsonHeap stackHeap;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonHeap> reader(&stackHeap);
    result = ParseChecked(reader, buffer, handler);
    return !result.IsError();
  };
  document.Populate(generate);
  return result;
}

Error Invalid(rapidjson::ParseErrorCode code, size_t offset) {
  return std::string(rapidjson::GetParseError_En(code)) + " (offset " + std::to_string(offset) +
         ")";
}

// Checks `text` as one strict JSON text: `parse(start, end)` reads the bytes
// [start, end), which hold no NUL, with the reader, offsets from `start`.
template <typename ParseRange>
Error CheckText(std::string_view text, ParseRange parse) {
  // The reader counts a number's fraction digits and its exponent in an int,
  // and lengths in 32 bits: a number of some 2^31 digits would overflow them
  // (its published number flaws). No text that long reaches it.
  if (text.size() > kLongestText) return {"out of memory", ErrorKind::kShortage};
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  // The reader takes a NUL byte for the end of the text. Any raw NUL makes a
  // text invalid, as a stray byte or as a control character in a string: the
  // text before it is parsed alone, so that the reader says what it makes of
  // a text cut there.
  size_t end = std::min(text.find('\0', start), text.size());
  try {
    rapidjson::ParseResult result = parse(start, end);
    if (result.IsError()) return Invalid(result.Code(), start + result.Offset());
  } catch (const std::bad_alloc&) {
    return {"out of memory", ErrorKind::kShortage};
  }
  if (end < text.size()) return Invalid(rapidjson::kParseErrorDocumentRootNotSingular, end);
  return std::nullopt;
}

}  // namespace

Result<JsonDocument> ParseJsonText(std::string_view text) {
  try {
    JsonDocument document;
    Error error = CheckText(text, [&](size_t start, size_t end) {
      return Parse(text.data() + start, end - start, TreeOf(document.root));
    });
    if (error) return {JsonDocument{}, std::move(error)};
    return {std::move(document), std::nullopt};
  } catch (const std::bad_alloc&) {
    return {JsonDocument{}, {"out of memory", ErrorKind::kShortage}};
  }
}

namespace {

// The root member named `key`, the last one when the name repeats; nullptr
// when there is none or the root is not an object.
const JsonNode* FindRootMember(const JsonNode& root, std::string_view key) {
  if (!root.IsObject()) return nullptr;
  // From the last member back: the first match is the last of its name.
  for (auto member = root.MemberEnd(); member != root.MemberBegin();) {
    --member;
    const JsonNode& name = member->name;
    if (name.GetStringLength() == key.size() &&
        (key.empty() || (name.GetString()[0] == key[0] &&
                         std::memcmp(name.GetString(), key.data(), key.size()) == 0))) {
      return &member->value;
    }
  }
  return nullptr;
}

JsonNode* FindRootMember(JsonNode& root, std::string_view key) {
  return const_cast<JsonNode*>(FindRootMember(std::as_const(root), key));
}

}  // namespace

JsonView MemberOf(JsonView object, std::string_view key) {
  return JsonAccess::View(FindRootMember(NodeOf(object), key));
}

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

std::string JsonText(JsonView value) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  NodeOf(value).Accept(writer);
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
