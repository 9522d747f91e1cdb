// Kills and storage faults around the counter store, on the real binary: the
// counter file always holds the old count or the new one, in its exact form,
// and the next start counts on from it. strace kills the service on entry to
// a chosen system call, or makes chosen calls fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "serviceTest.h"
#include "zemutils/fileUtils.h"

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

  // The renamed file, synced through the descriptor that wrote it.
  size_t renamedSync = Find(calls, "^fsync\\(" + fd + "\\) += 0", rename);

  ASSERT_LT(folderSync, calls.size());
  // All 20 bytes of {"counterStarts":42}, in one write.
  EXPECT_TRUE(std::regex_search(
      calls[write].line,
      std::regex("^write\\(" + fd + R"(, "\{\\"counterStarts\\":42\}", 20\) += 20$)")))
      << calls[write].line;
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, rename);
  EXPECT_LT(rename, renamedSync);
  EXPECT_LT(renamedSync, folderSync);
  EXPECT_EQ(Find(calls, "^write\\(" + fd + ", ", sync), calls.size()) << "written after the sync";
}

TEST_F(FaultTest, AFolderThatMayNotBeReadIsSyncedWithItsWholeFileSystem) {
  // The service, as nobody, may create and rename in /userpersist but not
  // open it; the counter file is its own.
  ASSERT_EQ(chown(counter.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(userpersist.c_str(), 0333), 0);
  RunOptions options = UnderStrace({"-o", "/scratch/trace"});
  options.wrapper.insert(options.wrapper.end(),
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  {
    auto run = Start(options);
    ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  }
  std::vector<Call> calls = ReadTrace(scratch + "/trace");
  size_t rename = Find(calls, "^rename\\(\"" + kTmp + "\", \"/userpersist/counter.json\"\\) += 0");
  size_t refused = Find(
      calls, R"(^openat\(AT_FDCWD, "/userpersist", O_RDONLY.*O_DIRECTORY.* = -1 EACCES)", rename);
  size_t syncfs = Find(calls, R"(^syncfs\(\d+\) += 0$)", refused);
  ASSERT_LT(rename, calls.size());
  EXPECT_LT(refused, calls.size()) << "the folder was not refused after the rename";
  EXPECT_LT(syncfs, calls.size()) << "no syncfs after the folder was refused";
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(FaultTest, TheConfigurationIsOnlyRead) {
  // From the start to the first status line: the read after the banner and
  // the read before that line, each of which opens the file at least once.
  std::vector<Call> calls = TraceOfAStart();
  size_t opened = 0;
  for (const Call& call : calls) {
    if (call.line.find("\"/appconfig") == std::string::npos) continue;
    SCOPED_TRACE(call.line);
    if (call.name == "openat") {
      EXPECT_TRUE(std::regex_search(call.line, std::regex(R"(, O_RDONLY[|,)])")));
      ++opened;
    } else {
      EXPECT_TRUE(call.name == "newfstatat" || call.name == "statx") << call.name;
    }
  }
  EXPECT_GE(opened, 2u);
}

TEST_F(FaultTest, FailingCallsAreRetriedAndTheCountStoredOnceTheyPass) {
  const std::string kCounter = "/userpersist/counter.json";
  struct Fault {
    std::string path, call, error, message;
    long long storedDuringFault;
    // The calls on `path` that fail: those of the first two attempts.
    std::string when = "1..2";
  } faults[] = {
      {kTmp, "write", "ENOSPC", "write " + kTmp + ": No space left on device", 41},
      {kTmp, "write", "EIO", "write " + kTmp + ": Input/output error", 41},
      {kTmp, "fsync", "EIO", "fsync " + kTmp + ": Input/output error", 41},
      {kTmp, "fsync", "ENOSPC", "fsync " + kTmp + ": No space left on device", 41},
      {kTmp, "rename", "EIO", "rename " + kTmp + " /userpersist/counter.json: Input/output error",
       41},
      {kTmp, "rename", "ENOSPC",
       "rename " + kTmp + " /userpersist/counter.json: No space left on device", 41},
      // After the rename, the file is synced and closed under its new name.
      {kCounter, "fsync", "EIO", "fsync " + kCounter + ": Input/output error", 42},
      // The closes of counter.json: the read, the check that it may be
      // written, the new file; then the check and the new file again.
      {kCounter, "close", "EIO", "close " + kCounter + ": Input/output error", 42, "3..5+2"},
      {"/userpersist", "fsync", "EIO", "fsync /userpersist: Input/output error", 42},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.path + " " + fault.call + " " + fault.error);
    Counter(Stored(41));
    // The first two attempts fail, the third passes.
    auto run = Start(
        UnderStrace({"-o", "/dev/null", "-P", fault.path, "-e",
                     "inject=" + fault.call + ":error=" + fault.error + ":when=" + fault.when}));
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

TEST_F(FaultTest, InterruptedCallsAreResumedWithoutAWord) {
  struct Fault {
    std::string path, call, error;
  } faults[] = {
      {kTmp, "write", "EINTR"},
      {"/userpersist", "flock", "EINTR"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.call + " " + fault.error);
    Counter(Stored(41));
    auto run =
        Start(UnderStrace({"-o", "/dev/null", "-P", fault.path, "-e",
                           "inject=" + fault.call + ":error=" + fault.error + ":when=1..3"}));
    ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
    Events expected = Concat({Banner(), {kGetting, Status(42, "hello")}});
    EXPECT_EQ(Head(*run, expected.size()), expected);
    EXPECT_EQ(ReadFile(counter), Stored(42));
  }
}

// A read of the stored count that fails for a reason that may pass is read
// again, up to six reads in all, and never resets the count meanwhile; one
// that fails for want of the process's own resources is read again for as
// long as that lasts; one that fails for what the file is resets it at once.
TEST_F(FaultTest, AReadThatMayPassIsReadAgainAndALastingOneResets) {
  const std::string kCounter = "/userpersist/counter.json";
  const std::string openText = "parseJSON: open " + kCounter + ": ";
  const std::string readText =
      "failed to parse json file: " + kCounter + ". Error: read " + kCounter + ": ";
  struct Fault {
    std::string call, error, when;
    int failedReads;
    std::string text;    // of the readJSONErr lines
    bool reset = false;  // the last failed read resets the count, without a word
  };
  std::vector<Fault> faults = {
      {"openat", "EINTR", "1", 1, openText + "Interrupted system call"},
      {"openat", "EAGAIN", "1..2", 2, openText + "Resource temporarily unavailable"},
      {"openat", "ESTALE", "1", 1, openText + "Stale file handle"},
      {"openat", "ETIMEDOUT", "1", 1, openText + "Connection timed out"},
      {"openat", "ENFILE", "1", 1, openText + "Too many open files in system"},
      {"openat", "EIO", "1..5", 5, openText + "Input/output error"},
      {"newfstatat", "EINTR", "2", 1, readText + "Interrupted system call"},
      {"read", "EAGAIN", "1", 1, readText + "Resource temporarily unavailable"},
      {"read", "EBADMSG", "1..2", 2, readText + "Bad message"},
      {"read", "EUCLEAN", "1", 1, readText + "Structure needs cleaning"},
      // Past the bound, or lasting: the file is taken for one that cannot be used.
      {"openat", "EIO", "1..6", 6, openText + "Input/output error", true},
      {"openat", "EACCES", "1", 1, "", true},
      {"read", "EISDIR", "1", 1, "", true},
      // An error named in no list may pass.
      {"openat", "EHOSTDOWN", "1", 1, openText + "Host is down"},
  };
  // Each error that says what the file or its path is: the file is reset at once.
  for (const char* error :
       {"EPERM", "ELOOP", "ENOTDIR", "ENAMETOOLONG", "ENXIO", "ENODEV", "EINVAL", "EOVERFLOW",
        "EFBIG", "EOPNOTSUPP", "EROFS", "ETXTBSY", "EEXIST", "EXDEV", "ENOENT"}) {
    faults.push_back({"openat", error, "1", 1, "", true});
  }
  // Each error of the process's own resources: read again for as long as it
  // lasts, past the six reads of an error that may pass, never reset.
  for (const auto& [error, text] :
       std::vector<std::pair<std::string, std::string>>{{"EMFILE", "Too many open files"},
                                                        {"ENFILE", "Too many open files in system"},
                                                        {"ENOMEM", "Cannot allocate memory"},
                                                        {"ENOBUFS", "No buffer space available"},
                                                        {"ENOLCK", "No locks available"}}) {
    faults.push_back({"openat", error, "1..7", 7, openText + text});
  }
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.call + " " + fault.error + " " + fault.when);
    Counter(Stored(41));
    auto run = Start(
        UnderStrace({"-o", "/dev/null", "-P", kCounter, "-e",
                     "inject=" + fault.call + ":error=" + fault.error + ":when=" + fault.when}));
    const long long next = fault.reset ? 1 : 42;
    ASSERT_TRUE(run->WaitForCount(Status(next, "hello"), 1));
    Events expected = Concat({Banner(), {kGetting}});
    for (int read = 1; read <= fault.failedReads; ++read) {
      if (!fault.reset || read < fault.failedReads) {
        expected.push_back("[ addLog ] [ readJSONErr:" + fault.text + " ]");
      }
      expected.push_back(kRetrySleep);
    }
    expected.push_back(Status(next, "hello"));
    EXPECT_EQ(Head(*run, expected.size()), expected);
    EXPECT_EQ(ReadFile(counter), Stored(next));
  }
}

TEST_F(FaultTest, StorageMountedOverTheFolderAfterAStoreIsCountedOnFrom) {
  // No counter file: the count of 1 is put in place, but the folder's sync
  // fails; then the real storage, holding 100, is mounted over /userpersist.
  std::filesystem::remove(counter);
  const std::string late = dir.path + "/late";
  std::filesystem::create_directory(late);
  WriteFile(late + "/counter.json", Stored(100));
  RunOptions options =
      UnderStrace({"-o", "/dev/null", "-P", "/userpersist", "-e", "inject=fsync:error=EIO:when=1"});
  options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", late, "/late"});
  // Waits of a second, in which to mount.
  options.environment.emplace_back("FASTCLOCK_SCALE", "10");
  auto run = Start(options);
  const std::string error = "[ addLog ] [ writeJSONErr:fsync /userpersist: Input/output error ]";
  ASSERT_TRUE(run->WaitForCount(error, 1));
  ASSERT_TRUE(run->MountOverUserpersist("/late"));
  ASSERT_TRUE(run->WaitForCount(Status(101, "hello"), 1));
  Events expected =
      Concat({Banner(), {kInitializing, error, kRetrySleep, kGetting, Status(101, "hello")}});
  EXPECT_EQ(Head(*run, expected.size()), expected);
  EXPECT_EQ(ReadFile(late + "/counter.json"), Stored(101));
  EXPECT_EQ(ReadFile(counter), Stored(1));
}

// Whether a start that waited `waits` times 10 seconds before READY=1 is safe
// from the unit's start `timeout`: its own waits, and as many again for
// another start that held the lock meanwhile, end well before it.
bool StartTimeoutCovers(std::chrono::seconds timeout, int waits) {
  return 2 * waits * std::chrono::seconds(10) < timeout;
}

TEST(StartTimeoutJudge, SaysBadWhereAStartWouldBeEnded) {
  using std::chrono::seconds;
  EXPECT_FALSE(StartTimeoutCovers(seconds(60), 6));  // a reset's six waits: ended at 60 s
  EXPECT_FALSE(StartTimeoutCovers(seconds(90), 5));  // five, with a lock holder's as long
  EXPECT_FALSE(StartTimeoutCovers(seconds(120), 6));
  EXPECT_TRUE(StartTimeoutCovers(seconds(150), 6));
}

// The unit's TimeoutStartSec, in seconds as it writes them; 0 when it has none.
std::chrono::seconds UnitStartTimeout(const std::string& unit) {
  static const std::regex line(R"((^|\n)TimeoutStartSec=(\d+)s\n)");
  std::smatch match;
  std::string text = ReadFile(unit).value_or("");
  if (!std::regex_search(text, match, line)) return std::chrono::seconds(0);
  return std::chrono::seconds(std::stoll(match[2].str()));
}

TEST_F(FaultTest, TheUnitsStartTimeoutCoversEveryWaitTheStoreBounds) {
  const std::chrono::seconds timeout = UnitStartTimeout(TOLVIK_UNIT_FILE);
  ASSERT_GT(timeout.count(), 0) << TOLVIK_UNIT_FILE;
  const std::string notify = dir.path + "/notify";
  std::filesystem::create_directory(notify);
  DatagramReceiver manager(notify + "/socket");
  ASSERT_EQ(manager.bindError, 0);
  // Reads of the stored count that fail for a reason that may pass: five
  // (read again each time), and six (the file then reset, and read again).
  struct Case {
    std::string when;
    int waits;
    long long count;
  } cases[] = {{"1..5", 5, 42}, {"1..6", 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Counter(Stored(41));
    manager.messages.clear();
    RunOptions options = UnderStrace({"-o", "/dev/null", "-P", "/userpersist/counter.json", "-e",
                                      "inject=openat:error=EIO:when=" + c.when});
    options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", notify, "/notify"});
    options.environment.emplace_back("NOTIFY_SOCKET", "/notify/socket");
    auto run = Start(options);
    ASSERT_TRUE(run->WaitForCount(Status(c.count, "hello"), 1));
    const Events& events = run->Events();
    const auto ready = std::find(events.begin(), events.end(), Status(c.count, "hello"));
    const int waits = static_cast<int>(std::count(events.begin(), ready, kRetrySleep));
    EXPECT_EQ(waits, c.waits);
    EXPECT_TRUE(StartTimeoutCovers(timeout, waits))
        << waits << " waits of 10 s against TimeoutStartSec=" << timeout.count() << "s";
    const std::vector<std::string>& messages = manager.Receive();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "READY=1\nSTATUS=counterStarts: " + std::to_string(c.count)),
              1);
  }
  // The manual states the same bound.
  EXPECT_NE(ReadFile(TOLVIK_MANUAL)
                .value_or("")
                .find(".B TimeoutStartSec=" + std::to_string(timeout.count()) + "s\n"),
            std::string::npos);
}

TEST_F(FaultTest, StorageMountedOverTheFolderAfterAStoredCountIsCountedOnFrom) {
  // 41 stored: the 42 is put in place, but the folder's sync fails; then other
  // storage is mounted over /userpersist before the store is tried again.
  struct Case {
    std::string name;
    std::optional<std::string> late;  // the counter file of the storage mounted late
    Events afterMount;
    long long next;
  } cases[] = {
      {"holding 100", Stored(100), {kGetting}, 101},
      {"with no counter file", std::nullopt, {}, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counter(Stored(41));
    const std::string late = dir.path + "/late";
    std::filesystem::remove_all(late);
    std::filesystem::create_directory(late);
    if (c.late) WriteFile(late + "/counter.json", *c.late);
    RunOptions options = UnderStrace(
        {"-o", "/dev/null", "-P", "/userpersist", "-e", "inject=fsync:error=EIO:when=1"});
    options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", late, "/late"});
    options.environment.emplace_back("FASTCLOCK_SCALE", "10");  // waits of a second, to mount in
    auto run = Start(options);
    const std::string error = "[ addLog ] [ writeJSONErr:fsync /userpersist: Input/output error ]";
    ASSERT_TRUE(run->WaitForCount(error, 1));
    ASSERT_TRUE(run->MountOverUserpersist("/late"));
    ASSERT_TRUE(run->WaitForCount(Status(c.next, "hello"), 1));
    Events expected =
        Concat({Banner(), {kGetting, error, kRetrySleep}, c.afterMount, {Status(c.next, "hello")}});
    EXPECT_EQ(Head(*run, expected.size()), expected);
    EXPECT_EQ(ReadFile(late + "/counter.json"), Stored(c.next));
    EXPECT_EQ(ReadFile(counter), Stored(42));  // the first storage keeps what was put there
  }
}

// One start that meets a sequence of folders at /userpersist, each change
// made while it waits to try again: every folder where its count was put in
// place holds one more than before the start, none is counted twice, and the
// status lines show the count of the folder it ends on.
class FolderSequenceTest : public FaultTest {
 protected:
  enum class Act { kPoint, kMount, kUnmount, kUnlock, kExpectLockHeld, kExpectLockFree };
  struct Step {
    std::string after;  // the event after which the step is taken
    size_t nth;         // its count in all, when the step is taken
    Act act;
    char folder;  // 'A', 'B' or 'C'
  };
  struct Case {
    const char* name;
    // /userpersist a link to /links/current, a link to /A that the test
    // re-points (kPoint); else the device folder (A), over which /B or /C is
    // mounted (kMount).
    bool linked;
    std::map<char, std::string> stored;  // each folder's counter file; none where absent
    std::vector<char> lockedBefore;      // folders whose lock the test holds at the start
    std::vector<std::string> strace;     // -P and -e options
    std::vector<Step> steps;
    Events expected;  // after the banner, up to and including the first status line
    std::map<char, std::optional<std::string>> after;  // each folder's counter file then
  };

  std::string Folder(char name, bool linked) const {
    return !linked && name == 'A' ? userpersist : dir.path + "/" + name;
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string links = dir.path + "/links";
    std::filesystem::remove_all(userpersist);
    std::filesystem::remove_all(links);
    for (char name : {'A', 'B', 'C'}) std::filesystem::remove_all(dir.path + "/" + name);
    RunOptions options = UnderStrace({"-o", "/scratch/trace"});
    options.wrapper.insert(options.wrapper.end(), c.strace.begin(), c.strace.end());
    options.environment.emplace_back("FASTCLOCK_SCALE", "10");  // waits of a second, to act in
    for (char name : {'A', 'B', 'C'}) {
      const std::string folder = Folder(name, c.linked);
      std::filesystem::create_directories(folder);
      auto stored = c.stored.find(name);
      if (stored != c.stored.end()) WriteFile(folder + "/counter.json", stored->second);
      if (folder != userpersist) {
        options.sandboxOptions.insert(options.sandboxOptions.end(),
                                      {"--bind", folder, std::string("/") + name});
      }
    }
    if (c.linked) {
      std::filesystem::remove_all(userpersist);
      std::filesystem::create_directories(links);
      std::filesystem::create_symlink("/A", links + "/current");
      options.sandboxOptions.insert(options.sandboxOptions.end(),
                                    {"--bind", links, "/links", "--symlink", "/links/current",
                                     "/userpersist"});
    }
    std::map<char, zemutils::FolderLock> held;
    for (char name : c.lockedBefore) {
      zemutils::Result<zemutils::FolderLock> lock = zemutils::LockFolder(Folder(name, c.linked));
      ASSERT_FALSE(lock.error) << *lock.error;
      held[name] = std::move(lock.value);
    }
    // Whether the folder's lock can be had now (and it is let go at once).
    auto lockFree = [&](char name) {
      zemutils::Fd folder(open(Folder(name, c.linked).c_str(), O_RDONLY | O_DIRECTORY));
      return folder.IsOpen() && flock(folder.Get(), LOCK_EX | LOCK_NB) == 0;
    };
    auto run = Start(options);
    for (const Step& step : c.steps) {
      ASSERT_TRUE(run->WaitForCount(step.after, step.nth));
      const std::string target = std::string("/") + step.folder;
      switch (step.act) {
        case Act::kPoint:
          std::filesystem::create_symlink(target, links + "/next");
          std::filesystem::rename(links + "/next", links + "/current");
          break;
        case Act::kMount: ASSERT_TRUE(run->MountOverUserpersist(target)); break;
        case Act::kUnmount: ASSERT_TRUE(run->UnmountUserpersist()); break;
        case Act::kUnlock: held.erase(step.folder); break;
        case Act::kExpectLockHeld: EXPECT_FALSE(lockFree(step.folder)) << step.folder; break;
        case Act::kExpectLockFree: EXPECT_TRUE(lockFree(step.folder)) << step.folder; break;
      }
    }
    const std::string status = c.expected.back();
    ASSERT_TRUE(run->WaitForCount(status, 2));
    EXPECT_EQ(Head(*run, 4 + c.expected.size()), Concat({Banner(), c.expected}));
    for (const std::string& event : run->Console()) {
      if (event.find("counterStarts: ") != std::string::npos) {
        EXPECT_EQ(event, status);
      }
    }
    run.reset();
    for (const auto& [name, content] : c.after) {
      EXPECT_EQ(ReadFile(Folder(name, c.linked) + "/counter.json"), content) << name;
    }
  }
};

TEST_F(FolderSequenceTest, EveryFolderHoldsOneMoreAndTheLinesTheLastOnesCount) {
  const std::string syncFailed = "[ addLog ] [ writeJSONErr:fsync /userpersist: Input/output error ]";
  const std::string writeFailed =
      "[ addLog ] [ writeJSONErr:write " + kTmp + ": Input/output error ]";
  const std::string lookFailed = "[ addLog ] [ readJSONErr:stat /userpersist: Input/output error ]";
  auto failing = [](const std::string& call, const std::string& when,
                    std::initializer_list<const char*> paths) {
    std::vector<std::string> options;
    for (const char* path : paths) options.insert(options.end(), {"-P", path});
    options.insert(options.end(), {"-e", "inject=" + call + ":error=EIO:when=" + when});
    return options;
  };
  auto both = [](std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const Case cases[] = {
      {"the first look fails",
       false,
       {{'A', Stored(41)}},
       {},
       failing("newfstatat", "1", {"/userpersist"}),
       {},
       {lookFailed, kRetrySleep, kGetting, Status(42, "hello")},
       {{'A', Stored(42)}}},
      {"a look fails after a failed sync",
       false,
       {{'A', Stored(41)}},
       {},
       both(failing("fsync", "1", {"/userpersist"}), {"-e", "inject=newfstatat:error=EIO:when=3"}),
       {},
       {kGetting, syncFailed, kRetrySleep, Status(42, "hello")},
       {{'A', Stored(42)}}},
      {"a link re-pointed away and back, the other folder's sync failing",
       true,
       {{'A', Stored(41)}, {'B', Stored(7)}},
       {},
       failing("fsync", "1..2", {"/A", "/B"}),
       {{syncFailed, 1, Act::kPoint, 'B'}, {syncFailed, 2, Act::kPoint, 'A'}},
       {kGetting, syncFailed, kRetrySleep, kGetting, syncFailed, kRetrySleep, kGetting,
        Status(42, "hello")},
       {{'A', Stored(42)}, {'B', Stored(8)}}},
      {"a link re-pointed away and back, the other folder's store failing before its rename",
       true,
       {{'A', Stored(41)}, {'B', Stored(7)}},
       {},
       both(failing("fsync", "1", {"/A", "/B/counter.json.tmp"}),
            {"-e", "inject=write:error=EIO:when=1"}),
       {{syncFailed, 1, Act::kPoint, 'B'}, {writeFailed, 1, Act::kPoint, 'A'}},
       {kGetting, syncFailed, kRetrySleep, kGetting, writeFailed, kRetrySleep, kGetting,
        Status(42, "hello")},
       {{'A', Stored(42)}, {'B', Stored(7)}}},
      {"storage mounted over the folder and unmounted",
       false,
       {{'A', Stored(41)}, {'B', Stored(100)}},
       {},
       failing("fsync", "1..2", {"/userpersist"}),
       {{syncFailed, 1, Act::kMount, 'B'}, {syncFailed, 2, Act::kUnmount, 'B'}},
       {kGetting, syncFailed, kRetrySleep, kGetting, syncFailed, kRetrySleep, kGetting,
        Status(42, "hello")},
       {{'A', Stored(42)}, {'B', Stored(101)}}},
      {"the reset of an unusable file, storage mounted over it",
       false,
       {{'A', ""}, {'B', Stored(100)}},
       {},
       failing("fsync", "1", {"/userpersist"}),
       {{syncFailed, 1, Act::kMount, 'B'}},
       {kGetting, syncFailed, kRetrySleep, kGetting, Status(101, "hello")},
       {{'A', Stored(0)}, {'B', Stored(101)}}},
      {"the same folder seen three times",
       true,
       {{'A', Stored(41)}, {'B', Stored(7)}},
       {},
       failing("fsync", "1..3", {"/A", "/B"}),
       {{syncFailed, 1, Act::kPoint, 'B'},
        {syncFailed, 2, Act::kPoint, 'A'},
        {syncFailed, 3, Act::kPoint, 'B'}},
       {kGetting, syncFailed, kRetrySleep, kGetting, syncFailed, kRetrySleep, kGetting, syncFailed,
        kRetrySleep, kGetting, Status(8, "hello")},
       {{'A', Stored(42)}, {'B', Stored(8)}}},
      {"three folders, one of them without a counter file",
       true,
       {{'A', Stored(41)}, {'B', Stored(7)}},
       {},
       failing("fsync", "1..3", {"/A", "/B", "/C"}),
       {{syncFailed, 1, Act::kPoint, 'C'},
        {syncFailed, 2, Act::kPoint, 'B'},
        {syncFailed, 3, Act::kPoint, 'A'}},
       {kGetting, syncFailed, kRetrySleep, syncFailed, kRetrySleep, kGetting, syncFailed,
        kRetrySleep, kGetting, Status(42, "hello")},
       {{'A', Stored(42)}, {'B', Stored(8)}, {'C', Stored(42)}}},
      {"another process holds the lock of storage mounted after a sync failed",
       false,
       {{'A', Stored(41)}, {'B', Stored(100)}},
       {'B'},
       failing("fsync", "1", {"/userpersist"}),
       {{syncFailed, 1, Act::kMount, 'B'},
        {kWaiting, 1, Act::kExpectLockHeld, 'A'},
        {kWaiting, 1, Act::kUnlock, 'B'}},
       {kGetting, syncFailed, kRetrySleep, kWaiting, kGetting, Status(101, "hello")},
       {{'A', Stored(42)}, {'B', Stored(101)}}},
      {"another process holds the lock of storage mounted after a failed write",
       false,
       {{'A', Stored(41)}, {'B', Stored(100)}},
       {'B'},
       failing("write", "1", {kTmp.c_str()}),
       {{writeFailed, 1, Act::kMount, 'B'},
        {kWaiting, 1, Act::kExpectLockFree, 'A'},
        {kWaiting, 1, Act::kUnlock, 'B'}},
       {kGetting, writeFailed, kRetrySleep, kWaiting, kGetting, Status(101, "hello")},
       {{'A', Stored(41)}, {'B', Stored(101)}}},
  };
  for (const Case& c : cases) Run(c);
}

// The errors each system call of the store may return: its manual's ERRORS
// section, and the kernel's own cases that it does not list (EIO of a remote
// or FUSE file system, EBADMSG of flash). ENOENT is left out: it says that a
// file is not there, a state of the storage rather than a fault.
const std::map<std::string, std::vector<std::string>> kErrorsOf = {
    {"openat",
     {"EINTR", "EAGAIN", "EACCES", "ELOOP", "EIO", "ENOMEM", "EMFILE", "ENOSPC", "EDQUOT",
      "EROFS"}},
    {"newfstatat", {"EACCES", "EIO", "ENOMEM", "EOVERFLOW"}},
    {"read", {"EINTR", "EAGAIN", "EIO", "EBADMSG", "EINVAL"}},
    {"write", {"EINTR", "EAGAIN", "EIO", "ENOSPC", "EDQUOT", "EFBIG"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EINVAL"}},
    {"rename", {"EACCES", "EBUSY", "EIO", "ENOSPC", "EDQUOT", "EROFS", "EPERM"}},
    {"flock", {"EINTR", "EAGAIN", "ENOLCK", "EINVAL"}},  // EAGAIN: EWOULDBLOCK
    {"fchmod", {"EPERM", "EIO", "EROFS"}},
    {"fchown", {"EPERM", "EINVAL", "EIO", "EROFS"}},
    {"unlink", {"EACCES", "EBUSY", "EIO", "EPERM", "EROFS"}},
    {"close", {"EINTR", "EIO", "ENOSPC", "EDQUOT"}},
    {"readlink", {"EACCES", "EIO", "ENOMEM", "EINVAL"}},
    {"syncfs", {"EIO", "ENOSPC", "EDQUOT"}},
};

// Errors that say what a file is, not that something went wrong for a while:
// when the read of a stored count fails with one, the file is taken for one
// that cannot be used, and the count starts again from 0.
const std::vector<std::string> kLasting = {"EACCES", "ELOOP",  "EROFS", "EPERM",
                                           "EINVAL", "EISDIR", "EFBIG", "EOVERFLOW"};

// The calls that read the stored count: the open of counter.json for reading,
// and what is done with that descriptor before it is closed.
std::vector<bool> ReadingCalls(const std::vector<Call>& calls) {
  std::vector<bool> reading(calls.size());
  static const std::regex open(
      R"(^openat\(AT_FDCWD, "/userpersist/counter.json", O_RDONLY.*= (\d+)$)");
  std::string fd;
  for (size_t i = 0; i < calls.size(); ++i) {
    std::smatch match;
    if (std::regex_search(calls[i].line, match, open)) {
      fd = match[1];
      reading[i] = true;
    } else if (!fd.empty() && calls[i].line.rfind("close(" + fd + ")", 0) == 0) {
      fd.clear();
    } else if (!fd.empty() && calls[i].line.rfind(calls[i].name + "(" + fd + ",", 0) == 0) {
      reading[i] = true;
    }
  }
  return reading;
}

// One failing system call, wherever it falls between the start and the first
// status line, never loses or doubles the count: each call that touches the
// store's paths, each occurrence of it and each error it may return, in a run
// of its own. An error that may pass ends in the next count; a lasting one on
// the read of the stored count resets it, as a file that cannot be used. An
// injected error skips the call (strace's error=), so this models a call that
// failed and did nothing, not one that failed half way.
class SweepTest : public FaultTest {
 protected:
  void Sweep(bool unit) {
    struct Case {
      const char* name;
      bool stored;  // a counter file holding 41, else none
      bool linked;  // counter.json a link to ../data/counter.json, of mode 0640
      bool theirs;  // the counter file another user's, of mode 0666
    } cases[] = {
        {"stored count", true, false, false},
        {"no counter file", false, false, false},
        {"linked counter file", true, true, false},
        {"another user's counter file", true, false, true},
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
      if (c.theirs) {
        ASSERT_EQ(chown(file.c_str(), 1000, 1000), 0);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
      }
    };
    auto traced = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.end(), onPaths.begin(), onPaths.end());
      RunOptions options = UnderStrace(arguments);
      options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", data, "/data"});
      options.unit = unit;
      return options;
    };
    int injected = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const long long next = c.stored ? 42 : 1;
      prepare(c);
      {
        auto run = Start(traced({"-o", "/scratch/trace"}));
        ASSERT_TRUE(run->WaitForCount(Status(next, "hello"), 1));
      }
      std::vector<Call> calls = ReadTrace(scratch + "/trace");
      size_t status = Find(calls, R"(^write\(1, ".*counterStarts: )");
      calls.resize(std::min(status, calls.size()));
      ASSERT_GT(calls.size(), 10u);
      const std::vector<bool> reading = ReadingCalls(calls);
      EXPECT_EQ(std::count(reading.begin(), reading.end(), true), c.stored ? 4 : 0)
          << "the open, the status and the two reads of the stored count";
      std::map<std::string, int> seen;
      for (size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        int nth = ++seen[call.name];
        auto errors = kErrorsOf.find(call.name);
        ASSERT_NE(errors, kErrorsOf.end()) << "no errors listed for " << call.line;
        for (const std::string& error : errors->second) {
          SCOPED_TRACE("call " + std::to_string(nth) + " of " + call.name + " fails with " + error +
                       ": " + call.line);
          const bool lasting = std::find(kLasting.begin(), kLasting.end(), error) != kLasting.end();
          const long long expected = reading[i] && lasting ? 1 : next;
          prepare(c);
          {
            auto run = Start(traced(
                {"-o", "/scratch/faulted", "-e",
                 "inject=" + call.name + ":error=" + error + ":when=" + std::to_string(nth)}));
            ASSERT_TRUE(run->WaitForCount(Status(expected, "hello"), 1));
            for (const std::string& event : run->Console()) {
              ASSERT_EQ(event.find("counterStarts: "),
                        event.find("counterStarts: " + std::to_string(expected) + ","))
                  << event;
            }
          }
          // The failure fell where it was meant to.
          std::vector<Call> faulted = ReadTrace(scratch + "/faulted");
          size_t hit = Find(faulted, R"(\(INJECTED\)$)");
          ASSERT_LT(hit, faulted.size()) << "nothing was injected";
          EXPECT_EQ(faulted[hit].name, call.name);
          ++injected;
          EXPECT_EQ(ReadFile(c.linked ? data + "/counter.json" : counter), Stored(expected));
          std::vector<std::string> left;
          for (const std::string& folder : {userpersist, data}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
              left.push_back(entry.path().filename());
            }
          }
          std::sort(left.begin(), left.end());
          if (c.linked) {
            EXPECT_TRUE(std::filesystem::is_symlink(counter));
            EXPECT_EQ(left, std::vector<std::string>({"counter.json", "counter.json"}));
          } else {
            EXPECT_EQ(left, std::vector<std::string>({"counter.json"}));
          }
        }
      }
    }
    EXPECT_GT(injected, 200);
    std::printf("%d single faults, each in a run of its own\n", injected);
  }
};

TEST_F(SweepTest, NoSingleFailingCallLosesOrDoublesTheCount) { Sweep(false); }

TEST_F(SweepTest, NoSingleFailingCallLosesOrDoublesTheCountUnderTheUnitsConfinement) {
  Sweep(true);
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
