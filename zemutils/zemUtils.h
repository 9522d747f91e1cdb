// JSON file loading.
#pragma once

#include <string>

#include "json.h"
#include "result.h"

namespace zemutils {

// Reads the whole file at `path` and parses it with ParseJsonText: exactly one
// strict JSON value (no comments, no trailing commas or text, no NUL byte;
// empty content is an error; a repeated member name keeps its last value).
// Only a regular file (or a link to one) is read: anything else is never read
// and never waited on. The file is closed on every path. Errors, with an
// empty document:
//   "parseJSON: " + ErrnoText           when the file cannot be opened;
//   "failed to parse json file: " + path + ". Error: " + ErrnoText
//                                       when reading it fails, or it is a
//                                       folder ("read P: Is a directory") or
//                                       anything else but a regular file
//                                       ("read P: Not a regular file");
//   the JSON reader's own message       when the content is not valid JSON.
// The error's kind is KindOf the failed open, stat or read (kShortage also
// when memory ran out while reading, "read P: Cannot allocate memory", or
// while parsing, "out of memory"); kUnusable for the content and for a file
// that is not a regular one.
[[nodiscard]] Result<JsonDocument> ParseJSON(const std::string& path);

}  // namespace zemutils
