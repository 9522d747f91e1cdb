// The settings cache: the configuration's document, kept from one lookup to
// the next while the file holds the same bytes.
#pragma once

#include <string>

#include "zemutils/json.h"
#include "zemutils/result.h"

// The document of the JSON file at `path`, read whole now
// (zemutils::ReadWholeFile, with its errors) and parsed as strict JSON
// (zemutils::ParseJsonText, with its errors): a view of its root, valid until
// the next call; no value with an error. A document, or the reader's error,
// is a function of the bytes alone: the bytes last parsed, read again, give
// what that parse gave, for one pass over them (compared with the bytes kept,
// up to 4 KiB, else with their size and 64-bit digest) and no allocation
// (but an error's text, copied); any other bytes are parsed once, for every
// member asked of them, and their document kept in place of the last (which
// is given back first). What is kept follows the text: its document, and its
// bytes where they are short. A shortage (kShortage) is never kept. One
// thread at a time.
[[nodiscard]] zemutils::Result<zemutils::JsonView> parsedSettings(const std::string& path);
