// Any bytes as the configuration file: the settings lookups and conversions
// must neither crash nor misbehave, and must agree with each other: those of
// the status cycle (no document built) with those through the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/utils.h"

namespace {

using Json = nlohmann::json;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::ofstream(appConfigPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));

  for (const char* key : {"debugLevel", "data"}) {
    // The lookups of the status cycle read the member without a document:
    // they agree with the document's member, converted, error for error.
    Result<JsonValue> found = GetAppConfig(key);
    Result<int32_t> level = getIntAppConfig(key);
    Result<std::string> text = getStringAppConfig(key);
    Result<std::string_view> view = getTextAppConfig(key);
    Check(view.error == text.error && view.value == text.value);
    // A failed lookup fails both conversions with its own error and fallbacks.
    if (found.error) {
      Check(level.error == found.error && level.error.kind == found.error.kind &&
            level.value == -1);
      Check(text.error == found.error && text.value.empty());
    } else {
      Result<int32_t> asInt = InterfaceToInt(found.value);
      Result<std::string> asString = InterfaceToString(found.value);
      Check(level.error == asInt.error && level.value == asInt.value);
      Check(text.error == asString.error && text.value == asString.value);
    }
    Check(!level.error || level.value == -1);
    Check(!text.error || text.value.empty());
    Check(InterfaceToInt64(found.value).error == InterfaceToInt(found.value).error);
  }

  // Every member of the document (the first few names) through every
  // conversion, as looked up by name.
  // (The other reader ends a text at a NUL byte, which this one refuses.)
  Json document = Json::parse(bytes, bytes + size, nullptr, false);
  if (!ParseJSON(appConfigPath).error && document.is_object()) {
    int names = 0;
    for (const auto& [name, value] : document.items()) {
      if (++names > 8) break;
      Result<JsonValue> found = GetAppConfig(name);
      Check(!found.error);
      static_cast<void>(InterfaceToInt(found.value));
      static_cast<void>(InterfaceToInt64(found.value));
      static_cast<void>(InterfaceToString(found.value));
    }
  }
  return 0;
}
