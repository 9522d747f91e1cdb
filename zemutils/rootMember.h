// One root member of a JSON file, read afresh on each call without building a
// document: the settings lookups of every status cycle.
#pragma once

#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace zemutils {

// The root member named `key` of the JSON file at `path`, as ParseJSON then
// TakeRootMember would find it: the same file is read (whole, a regular file
// only, never waited on), checked the same way, with the same errors and
// kinds; JsonMember::Type::kMissing where TakeRootMember finds nothing. A
// string's bytes stay valid until the next call.
//
// The file is read into a buffer kept from call to call, so that reading the
// same file again allocates nothing. It grows to the size of the file; after
// a file of more than kKeptTextBytes it is given back at the next call, so
// that it never stays larger than both that bound and the file last read.
// The bytes last read as JSON (up to kKeptTextBytes) are kept on the same
// terms, with the answers found in them for the last two names: a file that
// holds exactly those bytes again gives the kept answer for such a name
// without being read as JSON (the same bytes give the same answer, error
// included; an error of the kind kShortage is never kept). One thread at a
// time.
[[nodiscard]] Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key);

}  // namespace zemutils
