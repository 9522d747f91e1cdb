// What a cycle's console line and notifications cost in memory: room kept
// for lines like the last, given back after a long one, no allocation for a
// line that fits nor for a notification that fails, and a line written all
// the same when its room cannot be had.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "allocations.h"
#include "service/console.h"
#include "service/serviceManager.h"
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
// The same for 4 MiB, and for a text whose escaped form is four times its size.
TEST(ConsoleMemoryTest, ALongLineGivesItsMemoryBack) {
  if (!testing_support::AllocationsCounted())
    GTEST_SKIP() << "the heap is not the C library's here";
  for (const std::string& longText :
       {std::string(200 * 1024, 'x'), std::string(4 << 20, 'x'), std::string(1 << 20, '\t')}) {
    SCOPED_TRACE(longText.size());
    HeapAfterLine("hello");
    const size_t small = HeapAfterLine("hello");
    const size_t large = HeapAfterLine(longText);
    EXPECT_GT(large, small + longText.size());
    EXPECT_LE(HeapAfterLine("hello"), small + 4096) << "after " << large;
    EXPECT_LE(HeapAfterLine("hello again"), small + 4096);
  }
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

// The status lines' messages, in order, of `output`; a line of another form
// as "MALFORMED".
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> messages;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::optional<testing_support::ConsoleLine> parsed = testing_support::ParseConsoleLine(line);
    messages.push_back(parsed && parsed->tag == "tolvik" ? parsed->message : "MALFORMED");
  }
  return messages;
}

// A line whose room cannot be had is written all the same, every byte of it
// in order, and the next line tries again: a text kept before is not shown
// for another one.
TEST(ConsoleMemoryTest, ALineWithNoRoomIsStillWrittenWhole) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not refused here";
  // Plain bytes, control bytes and C1 controls, a UTF-8 letter, across any
  // piece's edges.
  std::string first, second;
  while (first.size() < 300'000) first += "ab\x01\xc2\x9b\xc3\xa9-";
  while (second.size() < 200'000) second += "\x7f\x0a" "cd\xc2\x85";
  const std::string head = "counterStarts: 1, ";
  std::string written = CaptureStdout([&] {
    addStatusLine(head, "short");
    testing_support::RefuseAllocationsFrom(64 * 1024);
    addStatusLine(head, first);
    addStatusLine(head, first);
    addStatusLine(head, second);
    testing_support::RefuseAllocationsFrom(SIZE_MAX);
    addStatusLine(head, second);
    addStatusLine(head, first);
  });
  EXPECT_EQ(Messages(written), (std::vector<std::string>{
                                   head + "short", head + escaped(first), head + escaped(first),
                                   head + escaped(second), head + escaped(second),
                                   head + escaped(first)}));
}

// A notification that fails, for good (a name no socket can have) or for
// now (a socket not there yet, READY=1 kept pending), allocates nothing per
// cycle once it has been said.
TEST(ServiceManagerMemoryTest, AFailingSocketAllocatesNothingPerCycle) {
  if (!testing_support::AllocationsCounted()) GTEST_SKIP() << "allocations are not counted here";
  // Read at the first sleep: every cycle sends WATCHDOG=1.
  setenv("WATCHDOG_USEC", "30000000", 1);
  for (const char* socket : {"relative/socket", "/nonexistent/socket"}) {
    SCOPED_TRACE(socket);
    setenv("NOTIFY_SOCKET", socket, 1);
    static_cast<void>(CaptureStdout([&] {
      notifyReady(42);
      sleepWatched(std::chrono::seconds(1));
      const size_t before = testing_support::Allocations();
      sleepWatched(std::chrono::seconds(1));
      sleepWatched(std::chrono::seconds(1));
      EXPECT_EQ(testing_support::Allocations(), before);
    }));
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
}

}  // namespace
