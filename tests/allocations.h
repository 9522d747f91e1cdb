// The heap as the tests see it: allocations counted and, on request, refused,
// for the test program that links this library (its malloc, calloc and
// realloc, which operator new calls too); and the bytes in use.
#pragma once

#include <cstddef>

namespace testing_support {

// Whether allocations are counted here: not under the sanitizers, whose
// allocator stands in the C library's place.
bool AllocationsCounted();

// The allocations (malloc, calloc, realloc) made so far by this process.
size_t Allocations();

// From now on, allocations of at least `bytes` fail (as when memory has run
// out); SIZE_MAX, the start, lets all succeed.
void RefuseAllocationsFrom(size_t bytes);

// The heap's bytes in use, mapped blocks included (mallinfo2): the C
// library's heap, so meaningful only where AllocationsCounted().
size_t HeapInUse();

}  // namespace testing_support
