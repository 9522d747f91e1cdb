// One root member of a JSON file, read afresh on each call without building a
// document: the settings lookups of every status cycle.
#pragma once

#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace zemutils {

// The root member named `key` of the JSON file at `path`, with the errors,
// kinds and checks of ParseJSON then TakeRootMember (kMissing where that
// finds nothing). A string's bytes stay valid until the next call. The file
// is read whole each call, into a buffer whose room follows its size
// (ReadWholeFile). Of the text only its size and a 64-bit digest are kept,
// with the answers for the last two names asked: bytes of the same size and
// digest give those answers again, and allocate nothing but an error's text;
// other bytes are read as JSON once, for both names (a kShortage error is
// never kept). One thread at a time.
[[nodiscard]] Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key);

}  // namespace zemutils
