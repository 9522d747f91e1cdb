// Any bytes through the JSON reader and through an independent one
// (nlohmann/json, which this code base read JSON with before): both accept or
// both reject, and what they read is the same value, member by member. What
// this reader read is seen through the text it writes, read back by the other
// reader, so the writer is tried too. The known differences: the other reader
// ends its input at a NUL byte, which makes a text invalid here wherever it
// is, and reads numbers like 0e400. A root member seen where it lives
// (MemberOf) must be the one taken out of the document (TakeRootMember).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "zemutils/json.h"

namespace {

using Json = nlohmann::json;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A whole number (signed or unsigned) as its sign and its magnitude.
std::pair<bool, uint64_t> Whole(const Json& number) {
  if (number.is_number_unsigned()) return {false, number.get<uint64_t>()};
  int64_t value = number.get<int64_t>();
  uint64_t magnitude = static_cast<uint64_t>(value);
  return {value < 0, value < 0 ? 0 - magnitude : magnitude};
}

// The same value, and the same kind of number: a whole number (signed or not)
// stays whole, a real one stays real with its sign, -0.0 included. Objects
// hold the last value of a repeated name on both sides.
bool Same(const Json& ours, const Json& theirs) {
  if (theirs.is_number_integer()) {  // signed or unsigned
    return ours.is_number_integer() && Whole(ours) == Whole(theirs);
  }
  if (theirs.is_number_float()) {
    return ours.is_number_float() && ours.get<double>() == theirs.get<double>() &&
           std::signbit(ours.get<double>()) == std::signbit(theirs.get<double>());
  }
  if (ours.type() != theirs.type()) return false;
  if (theirs.is_array()) {
    if (ours.size() != theirs.size()) return false;
    for (size_t i = 0; i < theirs.size(); ++i) {
      if (!Same(ours[i], theirs[i])) return false;
    }
    return true;
  }
  if (theirs.is_object()) {
    if (ours.size() != theirs.size()) return false;
    for (const auto& [name, value] : theirs.items()) {
      if (!ours.contains(name) || !Same(ours[name], value)) return false;
    }
    return true;
  }
  return ours == theirs;  // null, boolean, string
}

// What this reader read, as the other reads the text it writes.
Json Written(const zemutils::JsonValue& value) {
  Json read = Json::parse(zemutils::JsonText(value), nullptr, false);
  Check(!read.is_discarded());
  return read;
}

// A member seen in the document is the one taken out of it, or is missing
// where the document has none.
void CheckMember(zemutils::JsonView seen, const std::optional<zemutils::JsonValue>& taken) {
  if (!taken) {
    Check(!seen.Exists());
    return;
  }
  double a = seen.AsDouble(), b = taken->AsDouble();
  Check(seen.Exists() && seen.IsNull() == taken->IsNull() && seen.IsNumber() == taken->IsNumber() &&
        seen.IsString() == taken->IsString() && seen.AsInt64() == taken->AsInt64() &&
        seen.AsUint64() == taken->AsUint64() && seen.AsString() == taken->AsString() &&
        (a == b || (std::isnan(a) && std::isnan(b))) && std::signbit(a) == std::signbit(b) &&
        zemutils::JsonText(seen) == zemutils::JsonText(*taken));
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
    if (!ours.error) Check(Same(Written(ours.value.root), theirs));
  }
  if (ours.error) {
    Check(ours.value.root.IsNull() && !ours.error->empty());
    Check(ours.error->find('\n') == std::string::npos);
    return 0;
  }

  // A root member taken by name is the whole value's member of that name (the
  // first few names), and so is the one seen where it lives.
  if (theirs.is_object()) {
    int names = 0;
    for (const auto& [name, value] : theirs.items()) {
      if (++names > 8) break;
      std::optional<zemutils::JsonValue> found =
          zemutils::TakeRootMember(zemutils::ParseJsonText(text).value, name);
      Check(found && Same(Written(*found), value));
      CheckMember(zemutils::MemberOf(ours.value.root, name), found);
    }
  }
  CheckMember(zemutils::MemberOf(ours.value.root, "data"),
              zemutils::TakeRootMember(zemutils::ParseJsonText(text).value, "data"));
  return 0;
}
