// The console line's memory: kept for lines like the last, given back after
// a long one, and no allocation for a line that fits.
#include <gtest/gtest.h>

#include <string>

#include "allocations.h"
#include "service/console.h"
#include "testSupport.h"

namespace {

using testing_support::CaptureStdout;

// The heap in use after the status line of `text` (written to a pipe and
// dropped).
size_t HeapAfterLine(const std::string& text) {
  static_cast<void>(CaptureStdout([&] { addStatusLine("counterStarts: 1, ", text); }));
  return testing_support::HeapInUse();
}

// After a 200 KiB status text, short ones bring the heap in use back to what
// it was with short ones alone; a long text said again allocates nothing.
TEST(ConsoleMemoryTest, ALongLineGivesItsMemoryBack) {
  if (!testing_support::AllocationsCounted())
    GTEST_SKIP() << "the heap is not the C library's here";
  const std::string longText(200 * 1024, 'x');
  HeapAfterLine("hello");
  const size_t small = HeapAfterLine("hello");
  const size_t large = HeapAfterLine(longText);
  EXPECT_GT(large, small + 200 * 1024);
  EXPECT_LE(HeapAfterLine("hello"), small + 4096) << "after " << large;
  EXPECT_LE(HeapAfterLine("hello again"), small + 4096);
}

TEST(ConsoleMemoryTest, ALineThatFitsAllocatesNothing) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not counted here";
  for (size_t size : {size_t{5}, size_t{70'000}, size_t{1 << 20}}) {
    const std::string text(size, 'x');
    std::string written = CaptureStdout([&] {
      addStatusLine("counterStarts: 1, ", text);
      const size_t before = testing_support::Allocations();
      addStatusLine("counterStarts: 1, ", text);
      addStatusLine("counterStarts: 1, ", text);
      EXPECT_EQ(testing_support::Allocations(), before) << size;
    });
    EXPECT_GT(written.size(), 3 * size);
  }
}

}  // namespace
