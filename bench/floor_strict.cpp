// The floor's configuration reader when it is built with FLOOR_STRICT_READER:
// the fastest strict JSON reader at hand (simdjson's DOM parser, checking the
// whole text), its parser and memory kept from one read to the next.
#include <simdjson.h>

#include <cstring>
#include <string_view>

extern "C" int configMember(const char* json, size_t length, const char* key, long long* number,
                            char* text, size_t textSize) {
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The floor's buffer has SIMDJSON_PADDING bytes to spare past the text.
  if (parser.parse(json, length, false).get(root)) return 0;
  simdjson::dom::element value;
  if (root[key].get(value)) return 0;
  int64_t whole;
  double real;
  std::string_view string;
  if (!value.get_int64().get(whole)) {
    *number = whole;
    return 1;
  }
  if (!value.get_double().get(real)) {
    *number = static_cast<long long>(real);
    return 1;
  }
  if (value.get_string().get(string) || string.size() >= textSize) return 0;
  std::memcpy(text, string.data(), string.size());
  text[string.size()] = 0;
  return 2;
}
