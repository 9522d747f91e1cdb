// Any bytes through the JSON reader and through an independent one
// (nlohmann/json, which this code base read JSON with before): both accept or
// both reject, and what they read is the same value, member by member. The
// known differences: the other reader ends its input at a NUL byte, which
// makes a text invalid here wherever it is, and reads numbers like 0e400.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zemutils/json.h"

namespace {

using zemutils::JsonNode;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The last member of `object` named `name`, or nullptr.
const JsonNode* LastMember(const JsonNode& object, const std::string& name) {
  const JsonNode* found = nullptr;
  auto members = object.MemberBegin();
  for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
    const JsonNode& member = members[i].name;
    if (member.GetStringLength() == name.size() &&
        std::memcmp(member.GetString(), name.data(), name.size()) == 0) {
      found = &members[i].value;
    }
  }
  return found;
}

// The same value, and the same kind of number (a whole number stays whole).
bool Same(const JsonNode& ours, const nlohmann::json& theirs) {
  switch (theirs.type()) {
    case nlohmann::json::value_t::null:
      return ours.IsNull();
    case nlohmann::json::value_t::boolean:
      return ours.IsBool() && ours.GetBool() == theirs.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return ours.IsInt64() && ours.GetInt64() == theirs.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return ours.IsUint64() && ours.GetUint64() == theirs.get<uint64_t>();
    case nlohmann::json::value_t::number_float: {
      double real = theirs.get<double>();
      return ours.IsDouble() && ours.GetDouble() == real &&
             std::signbit(ours.GetDouble()) == std::signbit(real);
    }
    case nlohmann::json::value_t::string: {
      const std::string& text = theirs.get_ref<const std::string&>();
      return ours.IsString() && ours.GetStringLength() == text.size() &&
             std::memcmp(ours.GetString(), text.data(), text.size()) == 0;
    }
    case nlohmann::json::value_t::array: {
      if (!ours.IsArray() || ours.Size() != theirs.size()) return false;
      for (size_t i = 0; i < theirs.size(); ++i) {
        if (!Same(ours[static_cast<rapidjson::SizeType>(i)], theirs[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::object: {
      if (!ours.IsObject() || ours.MemberCount() < theirs.size()) return false;
      // Every name of ours is one of theirs, and the last of each reads the same.
      auto members = ours.MemberBegin();
      for (rapidjson::SizeType i = 0; i < ours.MemberCount(); ++i) {
        std::string name(members[i].name.GetString(), members[i].name.GetStringLength());
        if (!theirs.contains(name)) return false;
      }
      for (const auto& [name, value] : theirs.items()) {
        const JsonNode* last = LastMember(ours, name);
        if (last == nullptr || !Same(*last, value)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  zemutils::Result<zemutils::JsonDocument> ours = zemutils::ParseJsonText(text);
  nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

  if (text.find('\0') != std::string_view::npos) {
    Check(ours.error.has_value());  // raw, a NUL is never part of a JSON text
  } else {
    // This reader refuses an exponent above 308 (less the digits after the
    // point) even where the value is small, as in 0e400; the other reads it.
    bool bigExponent = ours.error && ours.error->starts_with("Number too big");
    Check(ours.error.has_value() == theirs.is_discarded() || bigExponent);
    if (!ours.error) Check(Same(ours.value.root, theirs));
  }
  if (ours.error) {
    Check(ours.value.root.IsNull() && !ours.error->empty());
    Check(ours.error->find('\n') == std::string::npos);
    return 0;
  }

  // The document operations agree with the whole value.
  if (ours.value.root.IsObject() && !theirs.is_discarded()) {
    for (const auto& [name, value] : theirs.items()) {
      JsonNode* found = zemutils::FindRootMember(ours.value, name);
      Check(found != nullptr && Same(*found, value));
    }
  }
  return 0;
}
