/*
 * Starts a service binary in a bwrap sandbox as a child process, turns what it prints into events,
 * and lets a test wait for, signal and end it. The constructor forks and returns only once bwrap
 * has reported the pid of the sandbox's first process. Output is read only inside WaitUntil, which
 * WaitForCount and WaitForExit go through, so the events do not grow between waits. sandbox_ and
 * output_ become -1 once the child is reaped or the pipe closed, so Kill and CloseOutput can be
 * repeated.
 */
#include "serviceRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "testSupport.h"

namespace testing_support {

namespace {

// The sandbox command line for one run, with bwrap's report on descriptor 3.
std::vector<std::string> SandboxCommand(const std::string& device, const RunOptions& options) {
  std::vector<std::string> command = {TOLVIK_SANDBOX,
                                      options.readOnlyUserpersist ? "--device-ro" : "--device",
                                      device, TOLVIK_FASTCLOCK_OPTION, TOLVIK_FASTCLOCK};
  if (options.unit) command.push_back("--unit");
  command.insert(command.end(), {"--ro-bind", options.binary, "/tolvik",  //
                                 "--setenv", "FASTCLOCK_TRACE", "1", "--info-fd", "3"});
  for (const auto& [name, value] : options.environment) {
    command.insert(command.end(), {"--setenv", name, value});
  }
  command.insert(command.end(), options.sandboxOptions.begin(), options.sandboxOptions.end());
  command.push_back("--");
  // From here on the words form the command run inside. With the wrapper {"strace", "-f"} and the
  // emulator "emu -x" it is: strace -f emu -x /tolvik.
  command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
  // The emulator that runs the target's programs here, if any.
  std::istringstream emulator(TOLVIK_EMULATOR);
  for (std::string word; emulator >> word;) command.push_back(word);
  command.push_back("/tolvik");
  return command;
}

// The process id of the sandbox's first process, from bwrap's JSON report on
// `info`; -1 when there is none.
pid_t ReadInitPid(int info) {
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = read(info, buffer, sizeof buffer)) > 0) report.append(buffer, got);
  std::smatch match;
  // A report with "child-pid": 4242 gives 4242. The match points into `report`, so that string has
  // to outlive it.
  if (!std::regex_search(report, match, std::regex(R"("child-pid"\s*:\s*(\d+))"))) return -1;
  return std::stoi(match[1]);
}

// The variable that marks every process a ServiceRun of this test process starts.
std::string OwnerMark() { return "TOLVIK_TEST_OWNER=" + std::to_string(getpid()); }

// The process ids in /proc, each with its parent's.
std::vector<std::pair<pid_t, pid_t>> ProcessesWithParents() {
  std::vector<std::pair<pid_t, pid_t>> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    std::string stat = ReadFile(entry.path().string() + "/stat").value_or("");
    size_t close = stat.rfind(')');
    // A process may end between the listing and the read; it then has no usable stat text and is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    if (rest >> state >> parent) processes.emplace_back(std::stoi(name), parent);
  }
  return processes;
}

}  // namespace

ServiceRun::ServiceRun(const std::string& device, RunOptions options) {
  // Must give the same text as OwnerMark(), which LeftoverProcesses looks for.
  options.environment.emplace_back("TOLVIK_TEST_OWNER", std::to_string(getpid()));
  std::vector<std::string> command = SandboxCommand(device, options);
  int output[2], info[2];
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The flag belongs to the pipe's write end and is shared by its duplicates, so it holds for the
  // service's stdout and stderr alike; the end read here still blocks.
  if (options.nonBlockingOutput) fcntl(output[1], F_SETFL, O_NONBLOCK);
  if (pipe2(info, O_CLOEXEC) != 0) {
    close(output[0]);
    close(output[1]);
    throw std::runtime_error("pipe failed");
  }
  sandbox_ = fork();
  if (sandbox_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on the copies, so they survive execv. Descriptor 3 comes last
    // because that number may already belong to one of the pipe ends, and it must match --info-fd
    // in SandboxCommand.
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
        dup2(output[1], STDERR_FILENO) < 0 || dup2(info[1], 3) < 0) {
      _exit(127);
    }
    close_range(4, ~0U, 0);  // nothing of the test process's own reaches the service
    std::vector<char*> argv;
    // The pointers lead into `command`, which was built before the fork and stays unchanged until
    // execv.
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; the parent then finds no pid in the report and throws.
    _exit(127);
  }
  // While the parent held a write end, neither pipe would ever reach end of file: ReadInitPid
  // would hang and WaitUntil would never see the output end.
  close(output[1]);
  close(info[1]);
  output_ = output[0];
  if (sandbox_ > 0) init_ = ReadInitPid(info[0]);
  close(info[0]);
  // The destructor does not run for a constructor that throws, so the child and the pipe are
  // cleaned up here.
  if (init_ < 0) {
    std::string seen = sandbox_ < 0 ? "fork failed" : "no child pid from bwrap";
    Kill();  // the sandbox, if one was started
    CloseOutput();
    throw std::runtime_error(seen);
  }
}

ServiceRun::~ServiceRun() {
  Kill();
  CloseOutput();
}

void ServiceRun::Consume(const std::string& line) {
  if (line.rfind("#", 0) == 0) {
    events_.push_back(line);
    return;
  }
  std::optional<ConsoleLine> parsed = ParseConsoleLine(line);
  if (!parsed) {
    events_.push_back("MALFORMED: " + line);
    return;
  }
  // Malformed lines add an event but no stamp, so Stamps() and Console() match by index only when
  // every console line was well formed.
  stamps_.push_back(parsed->stamp);
  events_.push_back("[ " + parsed->tag + " ] [ " + parsed->message + " ]");
}

::testing::AssertionResult ServiceRun::Failure(const std::string& what) const {
  return ::testing::AssertionFailure() << what << "; seen: " << ::testing::PrintToString(events_);
}

::testing::AssertionResult ServiceRun::WaitUntil(const std::function<bool()>& done,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before any reading, so one that already holds succeeds even after the
  // output has ended.
  while (!done()) {
    if (output_ < 0) return Failure("the output had ended");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure("not within " + std::to_string(timeout.count()) + " ms");
    pollfd ready{output_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) {  // the output has ended
      CloseOutput();
      return done() ? ::testing::AssertionSuccess() : Failure("the output ended");
    }
    output_text_.append(buffer, got);
    partial_.append(buffer, got);
    // Reads may split lines anywhere: "a\nb" consumes "a" and keeps "b" until its newline arrives.
    // Text without a newline shows in Output() but not in Events(). All full lines of a chunk are
    // consumed before `done` is tested again.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      Consume(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceRun::WaitForCount(const std::string& event, size_t count) {
  return WaitUntil([&] { return Count(event) >= count; });
}

std::vector<std::string> ServiceRun::Console() const {
  std::vector<std::string> console;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(console),
               [](const std::string& event) { return event.rfind("#", 0) != 0; });
  return console;
}

size_t ServiceRun::Count(const std::string& event) const {
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

void ServiceRun::CloseOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
}

bool ServiceRun::Running() {
  if (sandbox_ <= 0) return false;
  int status;
  // Zero means the child has not changed state. Otherwise it has been reaped and its pid may be
  // reused, so sandbox_ is cleared.
  if (waitpid(sandbox_, &status, WNOHANG) == 0) return true;
  sandbox_ = -1;
  return false;
}

void ServiceRun::Kill() {
  if (sandbox_ <= 0) return;
  // The namespace's first process takes every other one with it, and bwrap
  // ends once it and they have gone.
  kill(init_ > 0 ? init_ : sandbox_, SIGKILL);
  int status;
  waitpid(sandbox_, &status, 0);
  sandbox_ = -1;
}

pid_t ServiceRun::Pid() const {
  if (sandbox_ <= 0) return -1;
  std::vector<std::pair<pid_t, pid_t>> processes = ProcessesWithParents();
  // Walks down one snapshot of the process table. With init 100, strace 101 under it and the
  // service 102 under that, the result is 102; with no children it is init_ itself.
  pid_t innermost = init_;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const auto& [pid, parent] : processes) {
      if (parent == innermost) {
        innermost = pid;
        deeper = true;
        // The scan restarts from the top, since a child can be listed before its parent.
        break;
      }
    }
  }
  return innermost;
}

namespace {

// Runs `mount ARGUMENTS` in the mount namespace and root of the process `init`.
::testing::AssertionResult MountInside(pid_t init, const std::string& arguments) {
  const std::string mount = "nsenter -t " + std::to_string(init) + " -m -r mount " + arguments;
  if (std::system(mount.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << mount;
}

}  // namespace

::testing::AssertionResult ServiceRun::RemountUserpersistWritable() const {
  return MountInside(init_, "-o remount,bind,rw /userpersist");
}

::testing::AssertionResult ServiceRun::MountOverUserpersist(const std::string& source) const {
  return MountInside(init_, "--bind " + source + " /userpersist");
}

::testing::AssertionResult ServiceRun::UnmountUserpersist() const {
  const std::string umount = "nsenter -t " + std::to_string(init_) + " -m -p -r umount --lazy /userpersist";
  if (std::system(umount.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << umount;
}

void ServiceRun::Signal(int signal) const {
  pid_t service = Pid();
  // Pid() may be -1, and kill(-1, ...) would signal every process this user may signal.
  if (service > 0) kill(service, signal);
}

::testing::AssertionResult ServiceRun::WaitForExit(std::chrono::milliseconds timeout) {
  // The condition never holds, so the result is always a failure and is dropped; whether output_
  // was closed tells the outcome.
  static_cast<void>(WaitUntil([] { return false; }, timeout));  // reads until the output ends
  if (output_ >= 0)
    return Failure("still running after " + std::to_string(timeout.count()) + " ms");
  // Running() or Kill() may have reaped the child already.
  if (sandbox_ > 0) {
    int status;
    waitpid(sandbox_, &status, 0);
    sandbox_ = -1;
  }
  return ::testing::AssertionSuccess();
}

bool Emulated() { return !std::string_view(TOLVIK_EMULATOR).empty(); }

std::vector<std::string> Banner() {
  // Written in the form Consume gives to events. The rule line opens and closes the banner, so one
  // banner counts it twice.
  const std::string rule = "[ tolvik ] [ ================================= ]";
  return {rule, "[ tolvik ] [ App name: tolvik ]", "[ tolvik ] [ App version: 1.0.6 ]", rule};
}

std::vector<std::string> LeftoverProcesses() {
  const std::string mark = OwnerMark();
  std::vector<std::string> leftovers;
  for (const auto& [pid, parent] : ProcessesWithParents()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string environment = ReadFile(proc + "/environ").value_or("");
    std::istringstream variables(environment);
    for (std::string variable; std::getline(variables, variable, '\0');) {
      // The whole variable is compared, so the mark of process 12 does not match that of process
      // 123.
      if (variable != mark) continue;
      std::string command = ReadFile(proc + "/cmdline").value_or("");
      // The arguments in cmdline are separated by null bytes.
      std::replace(command.begin(), command.end(), '\0', ' ');
      leftovers.push_back(std::to_string(pid) + " " + command);
      break;
    }
  }
  return leftovers;
}

}  // namespace testing_support
