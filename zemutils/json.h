// The JSON types shared by the library and the service.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zemutils {

// One dynamically typed JSON value. A default-constructed value is JSON null,
// which also stands for "no value" wherever a lookup finds nothing.
using JsonValue = nlohmann::json;

// One parsed JSON text. A document that failed to load has a null root.
struct JsonDocument {
  JsonValue root;
};

// A document whose root is an empty object, ready for members to be set.
inline JsonDocument NewObjectDocument() { return JsonDocument{JsonValue::object()}; }

// The root member named `key` (byte for byte), or nullptr when there is none
// or the root is not an object.
inline JsonValue* FindRootMember(JsonDocument& document, std::string_view key) {
  if (!document.root.is_object()) return nullptr;
  auto it = document.root.find(key);
  return it == document.root.end() ? nullptr : &*it;
}

}  // namespace zemutils
