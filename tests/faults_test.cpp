// Kills and storage faults around the counter store, on the real binary: the
// counter file always holds the old count or the new one, in its exact form,
// and the next start counts on from it. strace kills the service on entry to
// a chosen system call, or makes chosen calls fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "serviceTest.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

const std::string kTmp = "/userpersist/counter.json.tmp";

// One system call of a trace: its name and its whole line.
struct Call {
  std::string name;
  std::string line;
};

std::vector<Call> ReadTrace(const std::string& path) {
  static const std::regex callStart(R"(^([a-z_0-9]+)\()");
  std::vector<Call> calls;
  std::istringstream lines(ReadFile(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, callStart)) calls.push_back({match[1], line});
  }
  return calls;
}

// The index of the first call whose line matches `pattern`, from `from` on.
size_t Find(const std::vector<Call>& calls, const std::string& pattern, size_t from = 0) {
  const std::regex wanted(pattern);
  for (size_t i = from; i < calls.size(); ++i) {
    if (std::regex_search(calls[i].line, wanted)) return i;
  }
  return calls.size();
}

class FaultTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::filesystem::create_directory(scratch);
    Counter(Stored(41));
  }

  // Runs the service under strace with `arguments`; /scratch is writable.
  RunOptions UnderStrace(const std::vector<std::string>& arguments) const {
    RunOptions options;
    options.sandboxOptions = {"--bind", scratch, "/scratch"};
    options.wrapper = {"strace", "-qq", "-s", "256"};
    options.wrapper.insert(options.wrapper.end(), arguments.begin(), arguments.end());
    return options;
  }

  // Every system call of a start from a count of 41, up to and including the
  // write of the first status line.
  std::vector<Call> TraceOfAStart() const {
    {
      auto run = Start(UnderStrace({"-o", "/scratch/trace"}));
      EXPECT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
    }
    std::vector<Call> calls = ReadTrace(scratch + "/trace");
    size_t status = Find(calls, R"(^write\(1, ".*counterStarts: 42, hello)");
    EXPECT_LT(status, calls.size()) << "no status line in the trace";
    calls.resize(std::min(status + 1, calls.size()));
    return calls;
  }

  std::string scratch = dir.path + "/scratch";
};

TEST_F(FaultTest, NoKillAtAnySystemCallLosesOrBreaksTheCount) {
  std::vector<Call> calls = TraceOfAStart();
  ASSERT_GT(calls.size(), 20u);
  std::map<std::string, int> seen;
  int keptOld = 0, keptNew = 0;
  for (const Call& call : calls) {
    int nth = ++seen[call.name];
    // strace cannot stop the exec that starts the program, before which nothing has run.
    if (call.name == "execve" && nth == 1) continue;
    SCOPED_TRACE("killed on entry to call " + std::to_string(nth) + " of " + call.name + ": " +
                 call.line);
    Counter(Stored(41));
    std::filesystem::remove(counter + ".tmp");
    {
      auto killed =
          Start(UnderStrace({"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                             "inject=" + call.name + ":signal=KILL:when=" + std::to_string(nth)}));
      ASSERT_TRUE(killed->WaitForExit()) << "it was not killed";
      EXPECT_EQ(killed->Count(Status(42, "hello")), 0u);
    }
    std::optional<std::string> stored = ReadFile(counter);
    ASSERT_TRUE(stored == Stored(41) || stored == Stored(42)) << stored.value_or("(no file)");
    long long next = stored == Stored(41) ? 42 : 43;
    (next == 42 ? keptOld : keptNew)++;
    StartAndWaitForStatus(next, "hello");
    EXPECT_EQ(ReadFile(counter), Stored(next));
  }
  // The kills fell both before and after the new count was in place.
  EXPECT_GT(keptOld, 0);
  EXPECT_GT(keptNew, 0);
}

TEST_F(FaultTest, NewContentIsSyncedBeforeItReplacesTheFileAndTheFolderAfter) {
  std::vector<Call> calls = TraceOfAStart();
  std::smatch match;
  size_t open = Find(calls, "^openat\\(AT_FDCWD, \"" + kTmp + "\", O_WRONLY\\|O_CREAT\\|O_EXCL");
  ASSERT_LT(open, calls.size());
  ASSERT_TRUE(std::regex_search(calls[open].line, match, std::regex(R"(= (\d+)$)")));
  const std::string fd = match[1];
  size_t write = Find(calls, "^write\\(" + fd + ", ", open);
  size_t sync = Find(calls, "^fsync\\(" + fd + "\\) += 0", open);
  size_t rename = Find(calls, "^rename\\(\"" + kTmp + "\", \"/userpersist/counter.json\"\\) += 0");
  size_t folder =
      Find(calls, R"(^openat\(AT_FDCWD, "/userpersist", O_RDONLY.*O_DIRECTORY)", rename);
  ASSERT_LT(folder, calls.size());
  ASSERT_TRUE(std::regex_search(calls[folder].line, match, std::regex(R"(= (\d+)$)")));
  size_t folderSync = Find(calls, "^fsync\\(" + std::string(match[1]) + "\\) += 0", folder);

  ASSERT_LT(folderSync, calls.size());
  // All 20 bytes of {"counterStarts":42}, in one write.
  EXPECT_TRUE(std::regex_search(
      calls[write].line,
      std::regex("^write\\(" + fd + R"(, "\{\\"counterStarts\\":42\}", 20\) += 20$)")))
      << calls[write].line;
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, folderSync);
  EXPECT_EQ(Find(calls, "^write\\(" + fd + ", ", sync), calls.size()) << "written after the sync";
}

TEST_F(FaultTest, FailingCallsAreRetriedAndTheCountStoredOnceTheyPass) {
  struct Fault {
    std::string path, call, error, message;
    long long storedDuringFault;
  } faults[] = {
      {kTmp, "write", "ENOSPC", "write " + kTmp + ": No space left on device", 41},
      {kTmp, "write", "EIO", "write " + kTmp + ": Input/output error", 41},
      {kTmp, "fsync", "EIO", "fsync " + kTmp + ": Input/output error", 41},
      {kTmp, "fsync", "ENOSPC", "fsync " + kTmp + ": No space left on device", 41},
      {kTmp, "close", "EIO", "close " + kTmp + ": Input/output error", 41},
      {kTmp, "rename", "EIO", "rename " + kTmp + " /userpersist/counter.json: Input/output error",
       41},
      {kTmp, "rename", "ENOSPC",
       "rename " + kTmp + " /userpersist/counter.json: No space left on device", 41},
      {"/userpersist", "fsync", "EIO", "fsync /userpersist: Input/output error", 42},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.call + " " + fault.error);
    Counter(Stored(41));
    // The first two attempts fail, the third passes.
    auto run =
        Start(UnderStrace({"-o", "/dev/null", "-P", fault.path, "-e",
                           "inject=" + fault.call + ":error=" + fault.error + ":when=1..2"}));
    const std::string error = "[ addLog ] [ writeJSONErr:" + fault.message + " ]";
    ASSERT_TRUE(run->WaitForCount(error, 1));
    EXPECT_EQ(ReadFile(counter), Stored(fault.storedDuringFault));
    ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
    Events expected =
        Concat({Banner(), {kGetting, error, kRetrySleep, error, kRetrySleep, Status(42, "hello")}});
    EXPECT_EQ(Head(*run, expected.size()), expected);
    EXPECT_EQ(ReadFile(counter), Stored(42));
  }
}

// One failing system call, wherever it falls between the start and the first
// status line, never changes the count: each call that touches the store's
// paths, and each occurrence of it, fails once in a run of its own. An
// injected error skips the call (strace's error=), so this models a call
// that failed and did nothing, not one that failed half way.
TEST_F(FaultTest, NoSingleFailingCallLosesOrDoublesTheCount) {
  struct Case {
    const char* name;
    const char* error;
    bool stored;  // a counter file holding 41, else none
    bool linked;  // counter.json a link to ../data/counter.json, of mode 0640
  } cases[] = {
      {"stored count, EIO", "EIO", true, false},
      {"no counter file, EIO", "EIO", false, false},
      {"no counter file, ENOSPC", "ENOSPC", false, false},
      {"linked counter file, EIO", "EIO", true, true},
  };
  const std::string data = dir.path + "/data";
  const std::vector<std::string> paths = {
      "/userpersist", "/userpersist/counter.json", kTmp,
      "/data",        "/data/counter.json",        "/data/counter.json.tmp"};
  std::vector<std::string> onPaths;
  for (const std::string& path : paths) onPaths.insert(onPaths.end(), {"-P", path});
  auto prepare = [&](const Case& c) {
    EmptyFolder(userpersist);
    std::filesystem::remove_all(data);
    std::filesystem::create_directory(data);
    const std::string file = c.linked ? data + "/counter.json" : counter;
    if (c.stored) WriteFile(file, Stored(41));
    if (c.linked) {
      ASSERT_EQ(chmod(file.c_str(), 0640), 0);
      std::filesystem::create_symlink("../data/counter.json", counter);
    }
  };
  auto traced = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), onPaths.begin(), onPaths.end());
    RunOptions options = UnderStrace(arguments);
    options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", data, "/data"});
    return options;
  };
  int injected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long long expected = c.stored ? 42 : 1;
    prepare(c);
    {
      auto run = Start(traced({"-o", "/scratch/trace"}));
      ASSERT_TRUE(run->WaitForCount(Status(expected, "hello"), 1));
    }
    std::vector<Call> calls = ReadTrace(scratch + "/trace");
    size_t status = Find(calls, R"(^write\(1, ".*counterStarts: )");
    calls.resize(std::min(status, calls.size()));
    ASSERT_GT(calls.size(), 10u);
    std::map<std::string, int> seen;
    for (const Call& call : calls) {
      int nth = ++seen[call.name];
      SCOPED_TRACE("call " + std::to_string(nth) + " of " + call.name + " fails: " + call.line);
      prepare(c);
      {
        auto run = Start(
            traced({"-o", "/scratch/faulted", "-e",
                    "inject=" + call.name + ":error=" + c.error + ":when=" + std::to_string(nth)}));
        ASSERT_TRUE(run->WaitForCount(Status(expected, "hello"), 1));
      }
      // The failure fell where it was meant to.
      std::vector<Call> faulted = ReadTrace(scratch + "/faulted");
      size_t hit = Find(faulted, R"(\(INJECTED\)$)");
      ASSERT_LT(hit, faulted.size()) << "nothing was injected";
      EXPECT_EQ(faulted[hit].name, call.name);
      ++injected;
      EXPECT_EQ(ReadFile(counter), Stored(expected));
      std::vector<std::string> left;
      for (const std::string& folder : {userpersist, data}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
          left.push_back(entry.path().filename());
        }
      }
      std::sort(left.begin(), left.end());
      if (c.linked) {
        EXPECT_TRUE(std::filesystem::is_symlink(counter));
        struct stat status {};
        ASSERT_EQ(stat(counter.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(left, std::vector<std::string>({"counter.json", "counter.json"}));
      } else {
        EXPECT_EQ(left, std::vector<std::string>({"counter.json"}));
      }
    }
  }
  EXPECT_GT(injected, 40);
  std::printf("%d single faults, each in a run of its own\n", injected);
}

TEST_F(FaultTest, FullStorageIsRetriedUntilThereIsRoom) {
  // A 16 KiB file system holding the count of 41 and a file that fills the rest.
  std::filesystem::remove_all(userpersist);
  RunOptions options;
  options.sandboxOptions = {"--size", "16384", "--tmpfs", "/userpersist"};
  options.wrapper = {"/bin/sh", "-c",
                     "printf '%s' '" + Stored(41) +
                         "' >/userpersist/counter.json"
                         " && { cat /dev/zero >/userpersist/filler 2>/dev/null; exec \"$@\"; }",
                     "sh"};
  auto run = Start(options);
  const std::string root = run->Root();
  const std::string error =
      "[ addLog ] [ writeJSONErr:write " + kTmp + ": No space left on device ]";
  ASSERT_TRUE(run->WaitForCount(error, 2));
  EXPECT_EQ(ReadFile(root + "/userpersist/counter.json"), Stored(41));

  std::filesystem::remove(root + "/userpersist/filler");
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(ReadFile(root + "/userpersist/counter.json"), Stored(42));
}

TEST_F(FaultTest, ReadOnlyStorageIsRetriedUntilItIsWritable) {
  auto run = Start({.readOnlyUserpersist = true});
  const std::string error = "[ addLog ] [ writeJSONErr:open " + kTmp + ": Read-only file system ]";
  ASSERT_TRUE(run->WaitForCount(error, 2));
  EXPECT_EQ(ReadFile(counter), Stored(41));

  ASSERT_TRUE(run->RemountUserpersistWritable());
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(FaultTest, AStartThatOverlapsAStoreWaitsForItAndCountsOnFromIt) {
  // The first start is slowed down just before it puts its count in place.
  auto first = Start(UnderStrace({"-o", "/dev/null", "-e", "inject=rename:delay_enter=300000"}));
  ASSERT_TRUE(first->WaitForCount(kGetting, 1));
  auto second = Start();
  std::vector<std::string> seen;  // the counter file while both run
  ASSERT_TRUE(first->WaitUntil([&] {
    seen.push_back(ReadFile(counter).value_or("(no file)"));
    return first->Count(Status(42, "hello")) > 0;
  }));
  EXPECT_TRUE(second->WaitForCount(Status(43, "hello"), 1));
  EXPECT_EQ(ReadFile(counter), Stored(43));
  for (const std::string& content : seen) {
    EXPECT_TRUE(content == Stored(41) || content == Stored(42) || content == Stored(43)) << content;
  }
}

}  // namespace
