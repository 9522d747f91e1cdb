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
// finds nothing). A string's bytes stay valid until the next call. Reading
// the same file again allocates nothing; the bytes last read (up to
// kKeptTextBytes) and the answers for the last two names are kept, so that
// the same bytes again give the same answer without being parsed (a
// kShortage error is never kept). One thread at a time.
[[nodiscard]] Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key);

}  // namespace zemutils
