#include "serviceRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "testSupport.h"

namespace testing_support {

namespace {

bool IsFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The sandbox command line for one run, with bwrap's report on descriptor 3.
std::vector<std::string> SandboxCommand(const std::string& device, const RunOptions& options) {
  std::vector<std::string> command = {TOLVIK_SANDBOX};
  if (IsFolder(device + "/appconfig")) {
    command.insert(command.end(), {"--bind", device + "/appconfig", "/appconfig"});
  }
  if (IsFolder(device + "/userpersist")) {
    command.insert(command.end(), {options.readOnlyUserpersist ? "--ro-bind" : "--bind",
                                   device + "/userpersist", "/userpersist"});
  }
  const std::string preload = std::string(TOLVIK_PRELOAD_PREFIX) + "/fastclock.so";
  command.insert(command.end(), {"--ro-bind", options.binary, "/tolvik",          //
                                 "--ro-bind", TOLVIK_FASTCLOCK, "/fastclock.so",  //
                                 "--setenv", TOLVIK_PRELOAD_VARIABLE, preload,    //
                                 "--setenv", "FASTCLOCK_TRACE", "1", "--info-fd", "3"});
  for (const auto& [name, value] : options.environment) {
    command.insert(command.end(), {"--setenv", name, value});
  }
  command.insert(command.end(), options.sandboxOptions.begin(), options.sandboxOptions.end());
  command.push_back("--");
  command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
  // The emulator that runs the target's programs here, if any.
  std::istringstream emulator(TOLVIK_EMULATOR);
  for (std::string word; emulator >> word;) command.push_back(word);
  command.push_back("/tolvik");
  return command;
}

// The service's process id, from bwrap's JSON report on `info`.
pid_t ReadServicePid(int info) {
  std::string report;
  char buffer[512];
  ssize_t got;
  while ((got = read(info, buffer, sizeof buffer)) > 0) report.append(buffer, got);
  auto parsed = nlohmann::json::parse(report, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("child-pid")) {
    throw std::runtime_error("no child pid from bwrap: " + report);
  }
  return parsed["child-pid"].get<pid_t>();
}

}  // namespace

ServiceRun::ServiceRun(const std::string& device, RunOptions options) {
  int output[2], info[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(info, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> command = SandboxCommand(device, options);
  sandbox_ = fork();
  if (sandbox_ < 0) throw std::runtime_error("fork failed");
  if (sandbox_ == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    dup2(info[1], 3);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    close_range(4, ~0U, 0);  // nothing of the test process's own reaches the service
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  close(info[1]);
  output_ = output[0];
  service_ = ReadServicePid(info[0]);
  close(info[0]);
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
  stamps_.push_back(parsed->stamp);
  events_.push_back("[ " + parsed->tag + " ] [ " + parsed->message + " ]");
}

bool ServiceRun::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (output_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0) {  // the output has ended
      CloseOutput();
      return done();
    }
    partial_.append(buffer, got);
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      Consume(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }
  return true;
}

bool ServiceRun::WaitForCount(const std::string& event, size_t count) {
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
  if (sandbox_ < 0) return false;
  int status;
  if (waitpid(sandbox_, &status, WNOHANG) == 0) return true;
  sandbox_ = -1;
  return false;
}

void ServiceRun::Kill() {
  if (sandbox_ < 0) return;
  kill(service_, SIGKILL);
  int status;
  waitpid(sandbox_, &status, 0);  // the sandbox ends with the service
  sandbox_ = -1;
}

void ServiceRun::Signal(int signal) const {
  if (sandbox_ >= 0) kill(service_, signal);
}

bool ServiceRun::WaitForExit(std::chrono::milliseconds timeout) {
  WaitUntil([] { return false; }, timeout);
  if (output_ >= 0) return false;  // still open: the service did not end in time
  int status;
  waitpid(sandbox_, &status, 0);
  sandbox_ = -1;
  return true;
}

std::vector<std::string> Banner() {
  const std::string rule = "[ tolvik ] [ ================================= ]";
  return {rule, "[ tolvik ] [ App name: tolvik ]", "[ tolvik ] [ App version: 1.0.6 ]", rule};
}

}  // namespace testing_support
