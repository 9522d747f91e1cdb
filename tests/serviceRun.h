// One run of the real service binary in the sandbox, against a device folder
// of the test's, with sleeps shortened and traced.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RunOptions {
  std::string binary = TOLVIK_BINARY;  // the service executable on this machine
  bool readOnlyUserpersist = false;
  std::vector<std::string> sandboxOptions = {};  // more bwrap options, after the device folders
  std::vector<std::string> wrapper = {};         // words before the service's path, inside
  std::vector<std::pair<std::string, std::string>> environment = {};  // set inside the sandbox
  bool unit = false;               // confined as the unit runs it (the sandbox's --unit)
  bool nonBlockingOutput = false;  // the service's standard output does not block
};

class ServiceRun {
 public:
  // Starts the service with <device>/appconfig at /appconfig and
  // <device>/userpersist at /userpersist, each only where that folder exists.
  // The sandbox has a process namespace of its own, so that everything
  // started in it (wrappers, the service, what they start) ends with it.
  explicit ServiceRun(const std::string& device, RunOptions options = {});
  // Kills everything in the sandbox and waits for the sandbox to end.
  ~ServiceRun();
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Reads output until `done()` holds. Fails, with every event seen, when it
  // does not hold within `timeout` or the output ends first.
  ::testing::AssertionResult WaitUntil(
      const std::function<bool()>& done,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until `count` events equal to `event` have been seen in all.
  ::testing::AssertionResult WaitForCount(const std::string& event, size_t count);

  // Everything read so far, in order: console lines without their time stamp
  // ("[ tag ] [ message ]"), and the clock's "#sleep <seconds>" lines. A
  // console line of the wrong form is kept whole behind "MALFORMED: ".
  const std::vector<std::string>& Events() const { return events_; }
  // Every byte read so far, as written.
  const std::string& Output() const { return output_text_; }
  // The console lines alone, as in Events().
  std::vector<std::string> Console() const;
  // The time stamps of the console lines.
  const std::vector<std::string>& Stamps() const { return stamps_; }
  size_t Count(const std::string& event) const;

  // Stops reading: the service's standard output then has no reader.
  void CloseOutput();
  // True while the sandbox is alive.
  bool Running();
  // Kills everything in the sandbox at once and waits for the sandbox to end.
  void Kill();
  // Sends `signal` to the service (Pid()).
  void Signal(int signal) const;
  // Reads output until it ends and the sandbox has exited; fails, with every
  // event seen, when that does not happen within `timeout`.
  ::testing::AssertionResult WaitForExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The process id of the service as seen from here: the innermost of the
  // processes the sandbox started (below wrappers such as strace), looked up
  // now; -1 when the sandbox has ended.
  pid_t Pid() const;
  // The sandbox's root folder as seen from here, while the sandbox lives.
  std::string Root() const { return "/proc/" + std::to_string(init_) + "/root"; }
  // Makes /userpersist, bound read-only (readOnlyUserpersist), writable
  // inside the running sandbox, as storage that is remounted.
  ::testing::AssertionResult RemountUserpersistWritable() const;
  // Binds `source`, a folder as seen inside the running sandbox, over
  // /userpersist, as storage that is mounted late.
  ::testing::AssertionResult MountOverUserpersist(const std::string& source) const;
  // Unmounts what was mounted over /userpersist last, at once, though the
  // service may hold it open (a lazy unmount).
  ::testing::AssertionResult UnmountUserpersist() const;

 private:
  void Consume(const std::string& line);
  ::testing::AssertionResult Failure(const std::string& what) const;
  pid_t sandbox_ = -1;  // bwrap, our child
  pid_t init_ = -1;     // the first process in the sandbox's namespace
  int output_ = -1;
  std::string partial_;
  std::string output_text_;
  std::vector<std::string> events_;
  std::vector<std::string> stamps_;
};

// True when the service runs under an emulator (the target's binaries on
// this machine).
bool Emulated();

// The four banner lines, as in ServiceRun::Events().
std::vector<std::string> Banner();

// Every process still alive that a ServiceRun of this test process started,
// each as "<pid> <command line>".
std::vector<std::string> LeftoverProcesses();

}  // namespace testing_support
