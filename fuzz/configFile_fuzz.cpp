// Any bytes as the configuration file: the settings lookups and conversions
// must neither crash nor misbehave, and must agree with a fresh strict read:
// those of the status cycle (views of the document the settings cache keeps)
// with a document of the library's ParseJSON, built anew for each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/utils.h"
#include "zemutils/zemUtils.h"

namespace {

using Json = nlohmann::json;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The configuration file's member `key`, as a fresh strict read finds it.
Result<JsonValue> freshMember(const std::string& key) {
  Result<JsonDocument> parsed = zemutils::ParseJSON(appConfigPath);
  if (parsed.error) return {JsonValue(), std::move(parsed.error)};
  std::optional<JsonValue> member = zemutils::TakeRootMember(std::move(parsed.value), key);
  if (!member) return {JsonValue(), "No " + key + " app config key found"};
  return {std::move(*member), std::nullopt};
}

// The lookups of the status cycle for `key` agree with a fresh read,
// converted, error for error.
void checkLookups(const std::string& key) {
  Result<JsonValue> fresh = freshMember(key);
  Result<JsonView> found = GetAppConfig(key);
  Check(found.error == fresh.error && (!found.error || found.error.kind == fresh.error.kind));
  if (!found.error) Check(zemutils::JsonText(found.value) == zemutils::JsonText(fresh.value));
  Result<int32_t> level = getIntAppConfig(key);
  Result<std::string_view> text = getStringAppConfig(key);
  // A failed lookup fails both conversions with its own error and fallbacks.
  if (fresh.error) {
    Check(level.error == fresh.error && level.error.kind == fresh.error.kind &&
          level.value == -1);
    Check(text.error == fresh.error && text.value.empty());
  } else {
    Result<int32_t> asInt = InterfaceToInt(fresh.value);
    Result<std::string_view> asString = InterfaceToString(fresh.value);
    Check(level.error == asInt.error && level.value == asInt.value);
    Check(text.error == asString.error && text.value == asString.value);
    Check(InterfaceToInt64(fresh.value).error == asInt.error);
  }
  Check(!level.error || level.value == -1);
  Check(!text.error || text.value.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::ofstream(appConfigPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));

  // The cycle's two names, twice: the second time from what was kept.
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const char* key : {"debugLevel", "data"}) checkLookups(key);
  }

  // Every member of the document (the first few names) through every
  // conversion, as looked up by name.
  // (The other reader ends a text at a NUL byte, which this one refuses.)
  Json document = Json::parse(bytes, bytes + size, nullptr, false);
  if (!ParseJSON(appConfigPath).error && document.is_object()) {
    int names = 0;
    for (const auto& [name, value] : document.items()) {
      if (++names > 8) break;
      checkLookups(name);
      Check(!GetAppConfig(name).error);
    }
  }
  return 0;
}
