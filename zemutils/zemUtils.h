// JSON file loading.
#pragma once

#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace zemutils {

// The whole content of the file at `path`, read into `buffer`, whose room
// follows the file (room.h's FitRoom): a file that fits allocates nothing,
// unless it needs less than half the room, which is then given back down to
// it; the view points into it, and at least one byte of `buffer` past
// it is spare. Only a regular file, or a link to one,
// is read; anything else is never read and never waited on. Errors, with an
// empty view, of the kind KindOf the failed call (kUnusable for a file that
// is not a regular one; kShortage when the buffer cannot grow):
//   "parseJSON: " + ErrnoText of the open;
//   "failed to parse json file: " + path + ". Error: " + ErrnoText of the
//   stat or read ("read P: Is a directory", "read P: Not a regular file").
[[nodiscard]] Result<std::string_view> ReadWholeFile(const std::string& path, std::string& buffer);

// The file at `path`, read by ReadWholeFile (with its errors) and parsed by
// ParseJsonText (with its errors, an empty document with either).
[[nodiscard]] Result<JsonDocument> ParseJSON(const std::string& path);

}  // namespace zemutils
