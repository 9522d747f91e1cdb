// JSON file loading.
#pragma once

#include <string>

#include "json.h"
#include "result.h"

namespace zemutils {

// Reads the whole file at `path` and parses it as exactly one strict JSON
// value (no comments, no trailing commas or text; empty content is an error;
// a repeated member name keeps its last value). The file is closed on every
// path. Errors, with an empty document:
//   "parseJSON: " + ErrnoText           when the file cannot be opened;
//   "failed to parse json file: " + path + ". Error: " + ErrnoText
//                                       when reading it fails;
//   the JSON reader's own message       when the content is not valid JSON.
[[nodiscard]] Result<JsonDocument> ParseJSON(const std::string& path);

}  // namespace zemutils
