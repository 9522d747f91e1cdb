// replay: rebuilds every state a power cut could have left a disk in, from the
// disk's image before a run and the log of the run's writes, and has each
// state checked as the next boot would see it.
//
//   replay LOG BEFORE AFTER CONTROL [--guest BUNDLE] CHECK [ARG...]
//   replay LOG BEFORE AFTER CONTROL --bundle BUNDLE
//
// BEFORE and AFTER are the disk's images before and after the run; the log
// must lead from the one to the other. The file system ends at byte CONTROL,
// where the booted system keeps its control block "boot=K printed=N": which
// boot it is and the count the service printed last; the block is written
// after each printed line, so that the log says what had been printed when.
// Each state's file system goes to a scratch file, and
//   CHECK [ARG...] FILE OLD NEW [FACT]
// must exit 0 when the state is good (the count OLD printed last, or NEW being
// written) and 1, saying why on standard output, when it is bad.
// Prints the bytes written per boot and the states by kind, and every bad one.
// Exit status: 0 no bad state, 1 some, 2 the run could not be replayed.
//
// With --bundle, the distinct states go to BUNDLE (stateBundle.h) instead, for
// the booted system to read each as its kernel would (read-states). With
// --guest, BUNDLE holds what it read, and CHECK gets as FACT a file with what
// the guest read in that state.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stateBundle.h"
#include "writeLog.h"

namespace {

using writelog::CrashState;
using writelog::Entry;

constexpr uint64_t kTearUnit = 4096;
constexpr size_t kExhaustive = 6;

bool ReadWhole(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// "boot=K printed=N" at the start of `block`.
struct Control {
  long long boot = 0;
  long long printed = 0;
};
std::optional<Control> ParseControl(const uint8_t* block, size_t size) {
  std::string text(reinterpret_cast<const char*>(block),
                   strnlen(reinterpret_cast<const char*>(block), size));
  Control control;
  if (std::sscanf(text.c_str(), "boot=%lld printed=%lld", &control.boot, &control.printed) != 2) {
    return std::nullopt;
  }
  return control;
}

// Runs `command`: its exit status (-1 when it could not be run or was killed),
// and its standard output in `output`.
int Run(std::vector<std::string> command, std::string& output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  output.clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno != EINTR) break;
    if (got > 0) output.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool bundling = argc == 7 && std::strcmp(argv[5], "--bundle") == 0;
  const char* guest = argc >= 8 && std::strcmp(argv[5], "--guest") == 0 ? argv[6] : nullptr;
  if (argc < 6 || (!bundling && std::strncmp(argv[5], "--", 2) == 0 && guest == nullptr)) {
    std::fprintf(stderr,
                 "usage: replay LOG BEFORE AFTER CONTROL [--guest BUNDLE] CHECK [ARG...]\n"
                 "       replay LOG BEFORE AFTER CONTROL --bundle BUNDLE\n");
    return 2;
  }
  std::vector<Entry> entries;
  std::string error;
  if (!writelog::ReadLog(argv[1], entries, error)) {
    std::fprintf(stderr, "replay: %s\n", error.c_str());
    return 2;
  }
  std::vector<uint8_t> before, after;
  if (!ReadWhole(argv[2], before) || !ReadWhole(argv[3], after)) {
    std::fprintf(stderr, "replay: cannot read %s or %s\n", argv[2], argv[3]);
    return 2;
  }
  const uint64_t control = std::strtoull(argv[4], nullptr, 10);
  if (control == 0 || control + kTearUnit > before.size()) {
    std::fprintf(stderr, "replay: the control block must lie within the image\n");
    return 2;
  }
  std::vector<uint8_t> replayed = before;
  writelog::ApplyEntries(entries, 0, entries.size(), replayed);
  if (replayed != after) {
    std::fprintf(stderr, "replay: the log does not lead from %s to %s\n", argv[2], argv[3]);
    return 2;
  }
  std::optional<Control> start = ParseControl(&before[control], kTearUnit);
  if (!start) {
    std::fprintf(stderr, "replay: no control block at byte %llu\n",
                 static_cast<unsigned long long>(control));
    return 2;
  }

  // What had been printed after each entry, and what each boot wrote.
  std::vector<long long> printedAfter(entries.size() + 1, start->printed);
  struct BootCost {
    uint64_t bytes = 0, writes = 0, flushes = 0;
  };
  std::map<long long, BootCost> costs;
  long long boot = start->boot;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    printedAfter[i + 1] = printedAfter[i];
    if (entry.flags & writelog::kFlush) {
      ++costs[boot].flushes;
    } else if (entry.offset == control && entry.length >= kTearUnit) {
      if (std::optional<Control> now = ParseControl(entry.data.data(), kTearUnit)) {
        boot = now->boot;
        printedAfter[i + 1] = now->printed;
      }
    } else if (entry.offset < control && entry.length > 0) {
      costs[boot].bytes += entry.length;
      ++costs[boot].writes;
    }
  }
  for (const auto& [number, cost] : costs) {
    std::printf("boot %lld: %llu bytes in %llu writes, %llu flushes\n", number,
                static_cast<unsigned long long>(cost.bytes),
                static_cast<unsigned long long>(cost.writes),
                static_cast<unsigned long long>(cost.flushes));
  }

  std::vector<CrashState> states = writelog::CrashStates(entries, kTearUnit, kExhaustive);
  std::optional<statebundle::Writer> bundle;
  if (bundling) bundle.emplace(before, control);
  std::vector<statebundle::Fact> facts;
  if (guest != nullptr && !statebundle::ReadFacts(guest, facts, error)) {
    std::fprintf(stderr, "replay: %s\n", error.c_str());
    return 2;
  }
  // In memory where there is a tmpfs: the checks sync what they change.
  char scratchTemplate[] = "/dev/shm/replay.XXXXXX";
  if (mkdtemp(scratchTemplate) == nullptr &&
      mkdtemp(std::strcpy(scratchTemplate, "/tmp/replay.XXXXXX")) == nullptr) {
    std::perror("replay: mkdtemp");
    return 2;
  }
  const std::string scratch = std::string(scratchTemplate) + "/state.img";
  const std::string factFile = std::string(scratchTemplate) + "/fact.txt";
  std::vector<std::string> check(argv + (guest != nullptr ? 7 : 5), argv + argc);
  std::vector<uint8_t> flushedImage = before, state;
  size_t applied = 0;
  std::map<std::string, std::pair<size_t, size_t>> tally;  // kind: states, bad
  size_t bad = 0, checked = 0;
  int status = 0;
  // Verdicts by the state's content and the count printed: many states are alike.
  std::map<std::pair<size_t, long long>, std::pair<int, std::string>> verdicts;
  for (const CrashState& crash : states) {
    writelog::ApplyEntries(entries, applied, crash.flushed, flushedImage);
    applied = crash.flushed;
    state = flushedImage;
    writelog::ApplyPieces(entries, crash.pieces, state);
    const long long printed = printedAfter[crash.position];
    const size_t hash = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(state.data()), control));
    auto known = verdicts.find({hash, printed});
    if (known == verdicts.end()) {
      int result = 0;
      std::string output;
      if (bundle) {
        bundle->Add(hash, state);
      } else {
        std::vector<std::string> command = check;
        command.insert(command.end(),
                       {scratch, std::to_string(printed), std::to_string(printed + 1)});
        if (guest != nullptr) {
          if (checked >= facts.size() || facts[checked].hash != hash) {
            std::fprintf(stderr, "replay: what the guest read is not of these states\n");
            status = 2;
            break;
          }
          const std::string& fact = facts[checked].text;
          if (!WriteFile(factFile, std::vector<uint8_t>(fact.begin(), fact.end()), fact.size())) {
            std::fprintf(stderr, "replay: cannot write %s\n", factFile.c_str());
            status = 2;
            break;
          }
          command.push_back(factFile);
        }
        if (!WriteFile(scratch, state, control)) {
          std::fprintf(stderr, "replay: cannot write %s\n", scratch.c_str());
          status = 2;
          break;
        }
        result = Run(command, output);
      }
      ++checked;
      known = verdicts.emplace(std::make_pair(hash, printed), std::make_pair(result, output)).first;
    }
    const auto& [result, output] = known->second;
    auto& [count, badCount] = tally[writelog::KindName(crash.kind)];
    ++count;
    if (result == 1) {
      ++badCount;
      ++bad;
      std::printf(
          "bad %s state after entry %zu (flushed up to %zu, %zu writes on top), printed %lld: %s\n",
          writelog::KindName(crash.kind), crash.position, crash.flushed, crash.pieces.size(),
          printed, output.c_str());
    } else if (result != 0) {
      std::fprintf(stderr, "replay: the check failed to run (status %d): %s\n", result,
                   output.c_str());
      status = 2;
      break;
    }
  }
  if (status == 0 && guest != nullptr && checked != facts.size()) {
    std::fprintf(stderr, "replay: the guest read %zu states, not %zu\n", facts.size(), checked);
    status = 2;
  }
  unlink(factFile.c_str());
  unlink(scratch.c_str());
  rmdir(scratchTemplate);
  if (status != 0) return status;
  if (bundle) {
    if (!bundle->Save(argv[6], error)) {
      std::fprintf(stderr, "replay: %s\n", error.c_str());
      return 2;
    }
    std::printf("%zu log entries, %zu states (%zu distinct) bundled\n", entries.size(),
                states.size(), checked);
    return 0;
  }
  std::printf("%zu log entries, %zu states (%zu distinct):", entries.size(), states.size(),
              checked);
  for (const auto& [kind, counts] : tally)
    std::printf(" %s %zu (%zu bad)", kind.c_str(), counts.first, counts.second);
  std::printf("\n%zu bad states\n", bad);
  return bad == 0 ? 0 : 1;
}
