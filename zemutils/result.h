// Errors as values: nothing in this code base reports a failure by exception.
#pragma once

#include <optional>
#include <string>

namespace zemutils {

// Absent on success; on failure one line of text that says what went wrong.
using Error = std::optional<std::string>;

// A value with its error. When `error` is set, `value` holds the operation's
// fixed fallback (an empty document, -1, empty text), never a partial result.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error = std::nullopt;
  // With `error`: the failure came from a shortage of the process's own
  // resources (descriptors, memory), not from what was read; the same call may
  // succeed later.
  bool shortage = false;
};

}  // namespace zemutils
