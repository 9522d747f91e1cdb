#include "allocations.h"

#include <malloc.h>

#include <cerrno>
#include <cstdint>

#include "testSupport.h"

namespace {

size_t allocations = 0;
size_t refusedFrom = SIZE_MAX;

// Counts one allocation of `bytes`; false when it is to fail.
bool Allowed(size_t bytes) {
  ++allocations;
  if (bytes < refusedFrom) return true;
  errno = ENOMEM;
  return false;
}

}  // namespace

#ifndef TOLVIK_SANITIZED
// The C library's own allocator, under the names it exports beside the usual ones.
extern "C" void* __libc_malloc(size_t bytes);
extern "C" void* __libc_calloc(size_t count, size_t bytes);
extern "C" void* __libc_realloc(void* block, size_t bytes);

extern "C" void* malloc(size_t bytes) { return Allowed(bytes) ? __libc_malloc(bytes) : nullptr; }

extern "C" void* calloc(size_t count, size_t bytes) {
  return Allowed(count * bytes) ? __libc_calloc(count, bytes) : nullptr;
}

extern "C" void* realloc(void* block, size_t bytes) {
  return Allowed(bytes) ? __libc_realloc(block, bytes) : nullptr;
}
#endif

namespace testing_support {

bool AllocationsCounted() {
#ifdef TOLVIK_SANITIZED
  return false;
#else
  return true;
#endif
}

size_t Allocations() { return allocations; }

void RefuseAllocationsFrom(size_t bytes) { refusedFrom = bytes; }

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace testing_support
