// Errors as values: nothing in this code base reports a failure by exception.
// zemutils' operations that can fail return a Result or an Error; the two
// other shapes (WriteAll, Written) say at their declaration why.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zemutils {

// What kind of failure an error is: callers decide on the kind, never on the
// text. KindOf (errnoError.h) classes each error number.
enum class ErrorKind {
  // What was read or asked for cannot be used: the same call gives the same
  // answer until someone changes the file.
  kUnusable,
  // The process ran short of its own resources (descriptors, memory, locks);
  // what was read may well be good, and the same call may succeed later.
  kShortage,
  // Anything else the platform may report: the storage failed to deliver,
  // the call was interrupted or would have blocked, a remote file system did
  // not answer. The same call may well succeed later.
  kPassing,
};

// Absent on success; on failure one line of text that says what went wrong,
// and its kind. It reads as the text: `*error`, `error->size()`, and
// `error == "text"` compare the text alone.
struct [[nodiscard]] Error : std::optional<std::string> {
  using std::optional<std::string>::optional;
  Error(std::string text, ErrorKind kind) : optional(std::move(text)), kind(kind) {}

  // Comparisons look at the text alone.
  friend bool operator==(const Error& a, const Error& b) { return Text(a) == Text(b); }
  friend bool operator==(const Error& a, const std::string& text) { return Text(a) == text; }
  friend bool operator==(const Error& a, const char* text) { return Text(a) == text; }
  friend bool operator==(const Error& a, std::nullopt_t) { return !a.has_value(); }

  ErrorKind kind = ErrorKind::kUnusable;  // meaningful only with a text

 private:
  static const std::optional<std::string>& Text(const Error& error) { return error; }
};

// A value with its error. When `error` is set, `value` holds the operation's
// fixed fallback (an empty document, -1, empty text), never a partial result.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error error = std::nullopt;
};

}  // namespace zemutils
