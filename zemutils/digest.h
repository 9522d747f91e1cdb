// A 64-bit digest of bytes, to know a text again without keeping it.
#pragma once

#include <cstdint>
#include <string_view>

namespace zemutils {

// xxHash's XXH3 of `bytes` (seed 0): not cryptographic, but any change of
// the bytes gives another digest but for a chance of 2^-64.
uint64_t Digest(std::string_view bytes);

}  // namespace zemutils
