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

#include "room.h"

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
// place, with its events checked on their way to `sink`. With kParseFlags;
// `flags` may take kParseIterativeFlag away where the depth is known to be
// small.
template <unsigned flags = kParseFlags, typename Reader, typename Sink>
rapidjson::ParseResult ParseChecked(Reader& reader, char* buffer, Sink& sink) {
  rapidjson::InsituStringStream in(buffer);
  Checked<Sink> checked{sink};
  rapidjson::ParseResult result = reader.template Parse<flags>(in, checked);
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

JsonMember JsonMember::Number(int64_t whole) {
  JsonMember member(Type::kNumber);
  member.int64_ = whole;
  if (whole >= 0) member.uint64_ = static_cast<uint64_t>(whole);
  member.real_ = static_cast<double>(whole);
  return member;
}

JsonMember JsonMember::Number(uint64_t whole) {
  JsonMember member(Type::kNumber);
  member.uint64_ = whole;
  if (whole <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    member.int64_ = static_cast<int64_t>(whole);
  }
  member.real_ = static_cast<double>(whole);
  return member;
}

JsonMember JsonMember::Number(double real) {
  JsonMember member(Type::kNumber);
  member.real_ = real;
  return member;
}

JsonMember JsonMember::String(std::string_view text) {
  JsonMember member(Type::kString);
  member.text_ = text;
  return member;
}

namespace {

// Keeps the values of the root members named `keys` from the reader's events,
// the last one of each name when it repeats; everything else is only checked.
struct MemberFinder {
  std::span<const std::string_view> keys;
  std::span<JsonMember> found;
  size_t depth = 0;            // of the value the next event starts
  size_t named = SIZE_MAX;     // the next value is a root member named keys[named]
  size_t maxDepth = SIZE_MAX;  // deeper nesting stops the reader

  bool Take(JsonMember value) {
    if (named != SIZE_MAX) found[named] = value;
    named = SIZE_MAX;
    return true;
  }
  bool Null() { return Take(JsonMember::Of(JsonMember::Type::kNull)); }
  bool Bool(bool) { return Take(JsonMember::Of(JsonMember::Type::kOther)); }
  bool Int64(int64_t i) { return Take(JsonMember::Number(i)); }
  bool Uint64(uint64_t i) { return Take(JsonMember::Number(i)); }
  bool Double(double d) { return Take(JsonMember::Number(d)); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Take(JsonMember::String({text, length}));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    named = SIZE_MAX;
    if (depth != 1) return true;
    const std::string_view name(text, length);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == name) named = i;
    }
    return true;
  }
  bool StartObject() { return Enter(); }
  bool EndObject(rapidjson::SizeType) { return Leave(); }
  bool StartArray() { return Enter(); }
  bool EndArray(rapidjson::SizeType) { return Leave(); }

  bool Enter() {
    Take(JsonMember::Of(JsonMember::Type::kOther));
    return ++depth <= maxDepth;
  }
  bool Leave() {
    --depth;
    return true;
  }
};

// `node` as ReadRootMember gives it, a string copied to `store`, which has
// room for it.
JsonMember MemberOf(const JsonNode& node, char* store) {
  if (node.IsNull()) return JsonMember::Of(JsonMember::Type::kNull);
  if (node.IsString()) {
    if (node.GetStringLength() > 0) std::memcpy(store, node.GetString(), node.GetStringLength());
    return JsonMember::String({store, node.GetStringLength()});
  }
  if (node.IsInt64()) return JsonMember::Number(node.GetInt64());
  if (node.IsUint64()) return JsonMember::Number(node.GetUint64());
  if (node.IsNumber()) return JsonMember::Number(node.GetDouble());
  return JsonMember::Of(JsonMember::Type::kOther);
}

// The root member named `key`, the last one when the name repeats; nullptr
// when there is none or the root is not an object.
const JsonNode* FindRootMember(const JsonTree& root, std::string_view key) {
  if (!root.IsObject()) return nullptr;
  const JsonNode* found = nullptr;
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

JsonNode* FindRootMember(JsonTree& root, std::string_view key) {
  return const_cast<JsonNode*>(FindRootMember(std::as_const(root), key));
}

// Memory for a reader's stack that tells how much of it the stack holds.
struct StackHeap : JsonHeap {
  size_t held = 0;
  void* Malloc(size_t size) {
    void* block = JsonHeap::Malloc(size);
    held = size;
    return block;
  }
  void* Realloc(void* block, size_t size, size_t newSize) {
    void* moved = JsonHeap::Realloc(block, size, newSize);
    held = newSize;
    return moved;
  }
};

using KeptReader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackHeap>;

// The deepest nesting read by recursion: each level costs the thread's stack
// the reader's frames for an object or an array and a value, some 200 to 300
// bytes (GCC 12, x86_64), so about 150 KiB at most. A text nested deeper is
// read through a document.
constexpr size_t kRecursiveDepth = 512;

// A stack above this is given back after the read that grew it.
constexpr size_t kKeptStackBytes = 4096;

}  // namespace

Error ReadRootMembersInPlace(char* buffer, std::string_view text,
                             std::span<const std::string_view> keys, std::span<JsonMember> found) {
  // The reader is kept, so that its stack is allocated once.
  static StackHeap stackHeap;
  static std::optional<KeptReader> reader;
  if (!reader) reader.emplace(&stackHeap);
  std::fill(found.begin(), found.end(), JsonMember());
  MemberFinder finder{keys, found, 0, SIZE_MAX, kRecursiveDepth};
  Error error = CheckText(text, [&](size_t start, size_t end) {
    buffer[end] = '\0';  // the end of the text as the reader sees it
    return ParseChecked<kParseFlags & ~rapidjson::kParseIterativeFlag>(*reader, buffer + start,
                                                                       finder);
  });
  if (stackHeap.held > kKeptStackBytes) {
    reader.reset();
    stackHeap.held = 0;
  }
  if (!error) return std::nullopt;
  // The reader's recursive form, used here for speed, words some errors
  // otherwise than the iterative one, and it was stopped past
  // kRecursiveDepth: the document reader says what the text is.
  Result<JsonDocument> parsed = ParseJsonText(text);
  if (parsed.error) return std::move(parsed.error);
  // The strings found are copied one after another: distinct members, each
  // no longer unescaped than in the text.
  char* store = buffer;
  for (size_t i = 0; i < keys.size(); ++i) {
    const JsonNode* member = FindRootMember(TreeOf(parsed.value.root), keys[i]);
    found[i] = member != nullptr ? MemberOf(*member, store) : JsonMember();
    store += found[i].AsString().size();
  }
  return std::nullopt;
}

Result<JsonMember> ReadRootMember(std::string_view text, std::string_view key) {
  // The member's string, kept until the next call.
  static std::string kept;
  const std::string_view keys[] = {key};
  JsonMember found[1];
  try {
    // The copy the reader unescapes in place.
    std::string work;
    work.reserve(text.size() + 1);
    work.assign(text);
    if (Error error = ReadRootMembersInPlace(work.data(), text, keys, found)) {
      return {JsonMember(), std::move(error)};
    }
    if (!found[0].IsString()) return {found[0], std::nullopt};
    AssignFitted(kept, found[0].AsString());
  } catch (const std::bad_alloc&) {
    return {JsonMember(), {"out of memory", ErrorKind::kShortage}};
  }
  return {JsonMember::String(kept), std::nullopt};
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
