// One run of the real service binary in the sandbox, against a device folder
// of the test's, with sleeps shortened and traced.
#pragma once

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
};

class ServiceRun {
 public:
  // Starts the service with <device>/appconfig at /appconfig and
  // <device>/userpersist at /userpersist, each only where that folder exists.
  explicit ServiceRun(const std::string& device, RunOptions options = {});
  ~ServiceRun();
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Reads output until `done()` holds; false if it does not within `timeout`
  // or the output ends first.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until `count` events equal to `event` have been seen in all.
  bool WaitForCount(const std::string& event, size_t count);

  // Everything read so far, in order: console lines without their time stamp
  // ("[ tag ] [ message ]"), and the clock's "#sleep <seconds>" lines. A
  // console line of the wrong form is kept whole behind "MALFORMED: ".
  const std::vector<std::string>& Events() const { return events_; }
  // The console lines alone, as in Events().
  std::vector<std::string> Console() const;
  // The time stamps of the console lines.
  const std::vector<std::string>& Stamps() const { return stamps_; }
  size_t Count(const std::string& event) const;

  // Stops reading: the service's standard output then has no reader.
  void CloseOutput();
  // True while the service is alive.
  bool Running();
  // Kills the service at once and waits for it to end.
  void Kill();
  // Sends `signal` to what the sandbox started.
  void Signal(int signal) const;
  // Reads output until it ends and the service has exited.
  bool WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The process id of what the sandbox started (the service, or its wrapper
  // that execs it); /proc/<Pid()>/root is the sandbox's root.
  pid_t Pid() const { return service_; }

 private:
  void Consume(const std::string& line);
  pid_t sandbox_ = -1;
  pid_t service_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> events_;
  std::vector<std::string> stamps_;
};

// The four banner lines, as in ServiceRun::Events().
std::vector<std::string> Banner();

}  // namespace testing_support
