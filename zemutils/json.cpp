#include "json.h"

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

void* JsonHeap::Malloc(size_t size) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* JsonHeap::Realloc(void* block, size_t, size_t newSize) {
  if (newSize == 0) {
    std::free(block);
    return nullptr;
  }
  void* moved = std::realloc(block, newSize);
  if (moved == nullptr) throw std::bad_alloc();
  return moved;
}

void JsonHeap::Free(void* block) { std::free(block); }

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
  JsonValue& document;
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
rapidjson::ParseResult Parse(const char* text, size_t length, JsonValue& document) {
  char* buffer = static_cast<char*>(document.GetAllocator().Malloc(length + 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  rapidjson::ParseResult result;
  auto generate = [&](JsonValue& handler) {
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
    rapidjson::ParseResult result = Parse(text.data() + start, end - start, document.root);
    if (result.IsError()) return Invalid(result.Code(), start + result.Offset());
    if (end < text.size()) return Invalid(rapidjson::kParseErrorDocumentRootNotSingular, end);
    return {std::move(document), std::nullopt};
  } catch (const std::bad_alloc&) {
    return {JsonDocument{}, {"out of memory", ErrorKind::kShortage}};
  }
}

JsonDocument NewObjectDocument() { return JsonDocument{JsonValue(rapidjson::kObjectType)}; }

void SetRootMember(JsonDocument& document, std::string_view key, int64_t value) {
  if (JsonNode* member = FindRootMember(document, key)) {
    member->SetInt64(value);
    return;
  }
  JsonPool& pool = document.root.GetAllocator();
  JsonNode name(key.data(), static_cast<rapidjson::SizeType>(key.size()), pool);
  document.root.AddMember(name, JsonNode(value), pool);
}

std::string JsonText(const JsonNode& value) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  value.Accept(writer);
  return std::string(text.GetString(), text.GetSize());
}

JsonNode* FindRootMember(JsonDocument& document, std::string_view key) {
  if (!document.root.IsObject()) return nullptr;
  JsonNode* found = nullptr;
  auto members = document.root.MemberBegin();
  for (rapidjson::SizeType i = 0; i < document.root.MemberCount(); ++i) {
    const JsonNode& name = members[i].name;
    if (name.GetStringLength() == key.size() &&
        std::memcmp(name.GetString(), key.data(), key.size()) == 0) {
      found = &members[i].value;
    }
  }
  return found;
}

JsonValue TakeMember(JsonDocument&& document, JsonNode& member) {
  JsonNode value(std::move(member));
  // The old root's nodes stay in the pool unreferenced; pooled nodes need no
  // destruction, so nothing walks them.
  static_cast<JsonNode&>(document.root) = std::move(value);
  return std::move(document.root);
}

}  // namespace zemutils
