#include "digest.h"

// The digest's code compiled in (xxHash used header-only), so that the
// binary needs no library of it at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zemutils {

uint64_t Digest(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace zemutils
