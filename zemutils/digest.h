// A 64-bit digest of bytes, to know a text again without keeping it.
#pragma once

#include <cstdint>
#include <string_view>

// The digest's code compiled into its caller (xxHash used header-only), so
// that it is inlined there and the binary needs no library of it at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zemutils {

// xxHash's XXH3 of `bytes` (seed 0): not cryptographic, but any change of
// the bytes gives another digest but for a chance of 2^-64.
inline uint64_t Digest(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace zemutils
