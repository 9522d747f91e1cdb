#include "zemutils/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testSupport.h"
#include "zemutils/errnoError.h"

namespace zemutils {
namespace {

using testing_support::DatagramReceiver;
using testing_support::ScratchDir;

// Sets the environment variable `name` (unsets it for nullptr) for the life of
// the object, and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. An old value that is empty stays distinct from an unset one, and is put back as
    // empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a value set since.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NotifyTest, EachMessageIsOneDatagramToThePathOrAbstractNameGiven) {
  ScratchDir dir;
  // Abstract names live outside the scratch directory, so the process id keeps runs at the same
  // time from colliding.
  const std::string abstractName = "@tolvik-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {dir.path + "/notify", abstractName}) {
    SCOPED_TRACE(name);
    DatagramReceiver receiver(name);
    ASSERT_EQ(receiver.bindError, 0) << std::strerror(receiver.bindError);
    ScopedEnv socket("NOTIFY_SOCKET", name.c_str());
    EXPECT_EQ(Notify("READY=1\nSTATUS=counterStarts: 42"), std::nullopt);
    EXPECT_EQ(Notify("WATCHDOG=1"), std::nullopt);
    // Two sends must come out as two entries: the line feed inside the first does not split it.
    EXPECT_EQ(receiver.Receive(),
              (std::vector<std::string>{"READY=1\nSTATUS=counterStarts: 42", "WATCHDOG=1"}));
  }
}

// A missing socket passes (the manager may bind it later); a name no socket
// can have does not.
TEST(NotifyTest, NoSocketSendsNothingAndABadOneSaysWhyAndOfWhichKind) {
  // One byte longer than a path the address holds with its NUL, and than an
  // abstract name it holds after its leading NUL.
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x');
  // On Linux sun_path has 108 bytes: longPath is 108 characters where 107 fit beside the NUL, and
  // longName is 109 where 108 fit, since the '@' gives its place to the leading NUL.
  const std::string longName = "@" + std::string(sizeof(sockaddr_un::sun_path), 'a');
  constexpr ErrorKind kPassing = ErrorKind::kPassing, kUnusable = ErrorKind::kUnusable;
  struct Case {
    std::optional<std::string> name;  // nullopt: unset
    std::string error;                // empty: none
    ErrorKind kind;
  } cases[] = {
      {std::nullopt, "", kPassing},
      {"", "", kPassing},
      {"/nonexistent/notify", "notify /nonexistent/notify: No such file or directory", kPassing},
      {"@tolvik-nobody-listens", "notify @tolvik-nobody-listens: Connection refused", kPassing},
      {"relative/notify", "notify relative/notify: Address family not supported by protocol",
       kUnusable},
      {longPath, "notify " + longPath + ": File name too long", kUnusable},
      {longName, "notify " + longName + ": File name too long", kUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("unset"));
    ScopedEnv socket("NOTIFY_SOCKET", c.name ? c.name->c_str() : nullptr);
    Error error = Notify("READY=1");
    NotifyOutcome outcome = SendNotification("READY=1");
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_FALSE(outcome);
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(error.kind, c.kind);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome.kind, c.kind);
      // NotifyText reads NOTIFY_SOCKET again for the name, so it must run while `socket` still
      // holds this row's value.
      EXPECT_EQ(NotifyText(outcome), c.error);
    }
  }
  // The counter file's missing file keeps its meaning.
  EXPECT_EQ(KindOf(ENOENT), kUnusable);
}

TEST(NotifyTest, AFullQueueRefusesTheMessageAtOnce) {
  ScratchDir dir;
  DatagramReceiver receiver(dir.path + "/notify");
  ASSERT_EQ(receiver.bindError, 0);
  // setenv copies the value, so the temporary path may go at the end of this statement.
  ScopedEnv socket("NOTIFY_SOCKET", (dir.path + "/notify").c_str());
  // Nobody reads: the queue fills, and then a message is refused, not waited on.
  Error error = std::nullopt;
  // The bound ends the loop if no send is ever refused; `error` is then still absent and the
  // comparison below fails.
  for (int sent = 0; sent < 100000 && !error; ++sent) error = Notify("WATCHDOG=1");
  EXPECT_EQ(error, "notify " + dir.path + "/notify: Resource temporarily unavailable");
}

// Zero is no period at all, not one of no length.
TEST(WatchdogPeriodTest, PositiveMicrosecondsForThisProcessOnly) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    // As an optional, no period stays distinct from a period of zero.
    std::optional<long long> expected;  // microseconds; nullopt: no period
  } cases[] = {
      {"30000000", nullptr, 30000000},
      {"30000000", self.c_str(), 30000000},
      {"30000000", other.c_str(), std::nullopt},
      {"30000000", "garbage", std::nullopt},
      {"1", nullptr, 1},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"5s", nullptr, std::nullopt},
      {" 5", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},  // beyond the signed 64-bit range
      {"99999999999999999999", nullptr, std::nullopt},
  };
  // The last two rows fail at different steps: 18446744073709551615 is 2^64 - 1, which parses as
  // unsigned and is then refused as above INT64_MAX, while 99999999999999999999 does not parse at
  // all. A pid of "garbage" parses to nothing, which equals no process id.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " " + (c.pid ? c.pid : "unset"));
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    std::optional<std::chrono::microseconds> period = WatchdogPeriod();
    EXPECT_EQ(period ? std::optional<long long>(period->count()) : std::nullopt, c.expected);
  }
}

TEST(IsJournalStreamTest, OnlyTheDeviceAndInodeOfTheDescriptor) {
  ScratchDir dir;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int file = open((dir.path + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  struct stat status {};
  ASSERT_EQ(fstat(pipeEnds[1], &status), 0);
  const std::string pipeId = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  // Each of these two ids differs from the pipe's in one half only, so a check that ignored either
  // half would fail a row.
  const std::string otherInode =
      std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  const std::string otherDevice =
      std::to_string(status.st_dev + 1) + ":" + std::to_string(status.st_ino);
  struct Case {
    std::optional<std::string> stream;  // nullopt: unset
    int fd;
    bool expected;
  } cases[] = {
      {pipeId, pipeEnds[1], true},        {otherInode, pipeEnds[1], false},
      {otherDevice, pipeEnds[1], false},  {pipeId, file, false},
      {std::nullopt, pipeEnds[1], false}, {"", pipeEnds[1], false},
      {pipeId + "x", pipeEnds[1], false}, {" " + pipeId, pipeEnds[1], false},
      {":", pipeEnds[1], false},          {pipeId, 987, false},  // not open
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream.value_or("unset"));
    ScopedEnv stream("JOURNAL_STREAM", c.stream ? c.stream->c_str() : nullptr);
    EXPECT_EQ(IsJournalStream(c.fd), c.expected);
  }
  // Closed only after the loop, since fstat on a closed descriptor fails and the matching row
  // would turn false.
  close(file);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace zemutils
