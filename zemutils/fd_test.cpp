/*
 * Checks that an Fd closes its descriptor exactly once, through destruction, move assignment or
 * Close. The tests ask the kernel about the raw number, not just the object. Because a second
 * close of a free number would go unnoticed, two tests occupy the number again and expect it to
 * stay open.
 */
#include "zemutils/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace zemutils {
namespace {

// F_GETFD fails on a closed number and changes nothing on an open one.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Puts a fresh descriptor at the number `fd`, so that a second close of it by
// mistake shows.
void Reoccupy(int fd) {
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  if (other == fd) return;  // the lowest free number
  // With 4 and 5 free and `fd` 5, open gives 4, which is copied to 5 and then closed.
  ASSERT_EQ(dup2(other, fd), fd);
  close(other);
}

TEST(FdTest, ClosesOnDestructionAndAMovedFromOneNever) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]);
  std::optional<Fd> owner;
  {
    Fd first(ends[1]);
    owner.emplace(std::move(first));
    EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): what is tested
    EXPECT_EQ(first.Get(), -1);    // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(IsOpen(ends[1])) << "the moved-from object closed it";
  EXPECT_EQ(owner->Get(), ends[1]);
  owner.reset();
  EXPECT_FALSE(IsOpen(ends[1]));
  char byte;
  // A pipe reads as ended (0) only once no writing end is left.
  EXPECT_EQ(read(reader.Get(), &byte, 1), 0) << "the writing end is still open";
}

TEST(FdTest, AssignmentClosesTheDescriptorItReplaces) {
  Fd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd replaced(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(kept.IsOpen() && replaced.IsOpen());
  const int keptFd = kept.Get(), replacedFd = replaced.Get();
  replaced = std::move(kept);
  EXPECT_FALSE(IsOpen(replacedFd));
  EXPECT_EQ(replaced.Get(), keptFd);
  EXPECT_TRUE(IsOpen(keptFd));
  Reoccupy(replacedFd);
  // Moving in an empty Fd closes keptFd, the only number `replaced` still owns.
  replaced = Fd();
  EXPECT_FALSE(IsOpen(keptFd));
  EXPECT_TRUE(IsOpen(replacedFd)) << "closed twice";
  close(replacedFd);
}

TEST(FdTest, CloseClosesOnceAndReportsAFailure) {
  struct Case {
    const char* name;
    bool closedBefore;  // the number is closed already, so close(2) fails
    Error expected;
  } cases[] = {
      {"open", false, std::nullopt},
      {"closed already", true, "close /a/file: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int number = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(number, 0);
    if (c.closedBefore) close(number);
    {
      // Scoped so that the destructor runs after Reoccupy, when a second close would show.
      Fd fd(number);
      EXPECT_EQ(fd.Close("/a/file"), c.expected);
      EXPECT_FALSE(fd.IsOpen());
      EXPECT_FALSE(IsOpen(number));
      Reoccupy(number);
    }
    EXPECT_TRUE(IsOpen(number)) << "closed again on destruction";
    close(number);
  }
}

}  // namespace
}  // namespace zemutils
