// What the service tells a service manager: readiness once the count is
// stored, what it waits for, that it is alive, and each line's priority in
// the journal. The real binary in the sandbox, against a notification socket
// the test holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "serviceTest.h"
#include "zemutils/fileUtils.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary

const std::string kSocket = "/notify/socket";  // the test's socket, as the service sees it
const std::string kReady42 = "READY=1\nSTATUS=counterStarts: 42";

// A shell that runs the service with the words before it set up: "$@" is the
// service (behind the emulator, if any).
std::vector<std::string> Shell(const std::string& script) {
  return {"/bin/sh", "-c", script + "; exec \"$@\"", "sh"};
}

// The events of `cycles` status lines, each followed by the sleeps `sleeps`,
// the last cycle cut after `last` of them.
Events Cycles(int cycles, const Events& sleeps, size_t last) {
  Events events;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    events.push_back(Status(1, "hello"));
    events.insert(events.end(), sleeps.begin(),
                  sleeps.begin() + (cycle == cycles ? last : sleeps.size()));
  }
  return events;
}

// The output with every time stamp blanked, so that two runs compare byte for byte.
std::string WithoutStamps(const std::string& output) {
  static const std::regex stamp(R"(\[ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \])");
  return std::regex_replace(output, stamp, "[ STAMP ]");
}

class ServiceManagerTest : public ServiceTest {
 protected:
  // The test's folder at /notify, and NOTIFY_SOCKET set to `socket` (unset for
  // empty), with more `environment`.
  RunOptions Notified(const std::string& socket, RunOptions options = {}) const {
    options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", notify, "/notify"});
    if (!socket.empty()) options.environment.emplace_back("NOTIFY_SOCKET", socket);
    return options;
  }
  // The messages received, each as sent, after reading what is waiting.
  const Events& Messages() { return receiver.Receive(); }
  size_t MessageCount(const std::string& message) {
    const Events& all = Messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  // "STATUS=" + the message of each line of the store that waits or failed,
  // in the order of the console.
  static Events StatusOfWaits(const ServiceRun& run) {
    static const std::regex wait(
        R"(\[ addLog \] \[ ((writeJSONErr:|readJSONErr:|Waiting for ).*) \])");
    Events statuses;
    std::smatch match;
    for (const std::string& line : run.Console()) {
      if (std::regex_match(line, match, wait)) statuses.push_back("STATUS=" + match[1].str());
    }
    return statuses;
  }

  // The test's folder, at /notify in the sandbox, with the test's socket in it.
  std::string notify = [this] {
    std::filesystem::create_directory(dir.path + "/notify");
    return dir.path + "/notify";
  }();
  DatagramReceiver receiver{notify + "/socket"};
};

TEST_F(ServiceManagerTest, ReadyOnlyOnceTheCountIsStoredNeverWhileTheStoreWaits) {
  ASSERT_EQ(receiver.bindError, 0);
  Counter(Stored(41));
  // First another process holds the lock, then the storage is read-only.
  zemutils::Result<zemutils::FolderLock> lock = zemutils::LockFolder(userpersist);
  ASSERT_FALSE(lock.error) << *lock.error;
  auto run = Start(Notified(kSocket, {.readOnlyUserpersist = true}));
  ASSERT_TRUE(run->WaitForCount(kWaiting, 1));
  lock.value.Release();
  const std::string writeError =
      "[ addLog ] [ writeJSONErr:open /userpersist/counter.json.tmp: Read-only file system ]";
  ASSERT_TRUE(run->WaitForCount(writeError, 3));
  // Each wait said, in the console's words, and nothing ready.
  Events waits = StatusOfWaits(*run);
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0], "STATUS=Waiting for the lock on /userpersist");
  Events received = Messages();
  ASSERT_GE(received.size(), waits.size());
  EXPECT_EQ(Events(received.begin(), received.begin() + waits.size()), waits);
  EXPECT_EQ(MessageCount(kReady42), 0u);

  ASSERT_TRUE(run->RemountUserpersistWritable());
  // When READY=1 arrives, the file already holds the count it announces.
  std::optional<std::string> storedAtReady;
  ASSERT_TRUE(run->WaitUntil([&] {
    if (MessageCount(kReady42) > 0 && !storedAtReady) storedAtReady = ReadFile(counter);
    return storedAtReady && run->Count(Status(42, "hello")) >= 3;
  }));
  EXPECT_EQ(storedAtReady, Stored(42));
  EXPECT_EQ(MessageCount(kReady42), 1u) << ::testing::PrintToString(Messages());
  EXPECT_EQ(Messages().back(), kReady42);
}

TEST_F(ServiceManagerTest, ReadyReachesAManagerWhoseQueueWasFullOnceTheQueueDrains) {
  ASSERT_EQ(receiver.bindError, 0);
  Counter(Stored(41));
  // Another sender fills the manager's queue until a send is refused.
  int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(filler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = notify + "/socket";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int refused = 0;
  for (int sent = 0; sent < 100000 && refused == 0; ++sent) {
    if (sendto(filler, "FILL", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      refused = errno;
    }
  }
  close(filler);
  ASSERT_EQ(refused, EAGAIN);

  auto run = Start(Notified(kSocket));
  const std::string full = "[ tolvik ] [ notify /notify/socket: Resource temporarily unavailable ]";
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 5));
  EXPECT_EQ(Head(*run, 7), Concat({Banner(), {kGetting, full, Status(42, "hello")}}));
  EXPECT_EQ(run->Count(full), 1u);
  // The queue drains: READY=1 comes with the next sleep, once, after the store.
  receiver.Receive();
  ASSERT_EQ(MessageCount(kReady42), 0u);
  std::optional<std::string> storedAtReady;
  ASSERT_TRUE(run->WaitUntil([&] {
    if (MessageCount(kReady42) > 0 && !storedAtReady) storedAtReady = ReadFile(counter);
    return storedAtReady.has_value();
  }));
  const size_t lines = run->Count(Status(42, "hello"));
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), lines + 5));
  EXPECT_EQ(storedAtReady, Stored(42));
  EXPECT_EQ(MessageCount(kReady42), 1u);
  EXPECT_EQ(run->Count(full), 1u);
}

TEST_F(ServiceManagerTest, StatusEscapesControlBytesAsTheConsoleDoes) {
  ASSERT_EQ(receiver.bindError, 0);
  // The counter file a link into a folder that is not there: each store fails
  // and its error names the link's target, bytes and all.
  struct Case {
    std::string name;
    std::string bytes;    // in the target's name
    std::string written;  // as the console and the status write them
  } cases[] = {
      {"line feed", "a\nb", "a\\x0ab"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"escape", "\x1b[31mred", "\\x1b[31mred"},
      {"tab and delete", "\t\x7f", "\\x09\\x7f"},
      {"C1 control (CSI)",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},
      {"printable UTF-8", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(counter);
    receiver.messages.clear();
    const std::string target = "/userpersist/missing-" + c.bytes + "/counter.json";
    ASSERT_EQ(symlink(target.c_str(), counter.c_str()), 0);
    auto run = Start(Notified(kSocket));
    const std::string error =
        "open /userpersist/missing-" + c.written + "/counter.json.tmp: No such file or directory";
    ASSERT_TRUE(run->WaitForCount("[ addLog ] [ writeJSONErr:" + error + " ]", 2));
    Events received = Messages();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], "STATUS=writeJSONErr:" + error);
    EXPECT_EQ(StatusOfWaits(*run)[0], received[0]);
    std::filesystem::remove(counter);
  }
}

TEST_F(ServiceManagerTest, AFailingSocketIsSaidOnceWhereTheConsoleShowsIt) {
  ASSERT_EQ(receiver.bindError, 0);
  // Lines hidden at first: the failures then go unsaid, and the first one
  // after the lines show is said.
  Config(R"({"debugLevel":0,"data":"hello"})");
  RunOptions options{.environment = {{"WATCHDOG_USEC", "30000000"}}};
  auto run = Start(Notified("/notify/missing", options));
  ASSERT_TRUE(run->WaitForCount(kStatusSleep, 3));
  Config(R"({"debugLevel":1,"data":"hello"})");
  ASSERT_TRUE(run->WaitForCount(Status(1, "hello"), 4));
  const std::string sayso = "[ tolvik ] [ notify /notify/missing: No such file or directory ]";
  EXPECT_EQ(run->Count(sayso), 1u);
  EXPECT_EQ(Head(*run, 4), Banner());
  Events console = run->Console();
  ASSERT_GE(console.size(), 6u);
  // The first line shown is a status line; the sleep after it sends WATCHDOG=1.
  EXPECT_EQ(Events(console.begin() + 4, console.begin() + 6), Events({Status(1, "hello"), sayso}))
      << ::testing::PrintToString(console);
}

TEST_F(ServiceManagerTest, StatusSaysWhatAReadWaitsFor) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's own memory does not fit under an address-space limit";
#endif
#endif
  ASSERT_EQ(receiver.bindError, 0);
  // A counter file too big to load (as in storage_test): a 32-bit process
  // cannot hold 3 GiB; a 64-bit one is held to 256 MiB.
  const bool emulated = Emulated();
  Counter("");
  ASSERT_EQ(truncate(counter.c_str(), emulated ? off_t{3} << 30 : off_t{300} << 20), 0);
  RunOptions options;
  if (!emulated) options.wrapper = {"prlimit", "--as=268435456", "--"};
  auto run = Start(Notified(kSocket, options));
  const std::string readError =
      "readJSONErr:failed to parse json file: /userpersist/counter.json. Error: read "
      "/userpersist/counter.json: Cannot allocate memory";
  ASSERT_TRUE(run->WaitForCount("[ addLog ] [ " + readError + " ]", 2));
  Events received = Messages();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(Events(received.begin(), received.begin() + 2),
            Events({"STATUS=" + readError, "STATUS=" + readError}));
  EXPECT_EQ(MessageCount(kReady42), 0u);
  WriteFile(counter + ".new", Stored(41));
  std::filesystem::rename(counter + ".new", counter);
  ASSERT_TRUE(run->WaitUntil([&] { return MessageCount(kReady42) == 1; }));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(ServiceManagerTest, WatchdogBeforeEverySleepNoneLongerThanHalfThePeriod) {
  ASSERT_EQ(receiver.bindError, 0);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> wrapper;
    Events cycles;  // after the banner and the first line
    size_t pings;
  } cases[] = {
      {"no watchdog", {}, {}, Cycles(6, {kStatusSleep}, 1), 0},
      {"30 s", {{"WATCHDOG_USEC", "30000000"}}, {}, Cycles(6, {kStatusSleep}, 1), 6},
      {"30 s for this process",
       {{"WATCHDOG_USEC", "30000000"}},
       Shell("export WATCHDOG_PID=$$"),
       Cycles(6, {kStatusSleep}, 1),
       6},
      {"30 s for another process",
       {{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "1"}},
       {},
       Cycles(6, {kStatusSleep}, 1),
       0},
      {"1 s", {{"WATCHDOG_USEC", "1000000"}}, {}, Cycles(2, Events(4, "#sleep 0.500"), 2), 6},
      {"3 s",
       {{"WATCHDOG_USEC", "3000000"}},
       {},
       Cycles(3, {"#sleep 1.500", "#sleep 0.500"}, 2),
       6},
      // No period at all: no watchdog.
      {"0", {{"WATCHDOG_USEC", "0"}}, {}, Cycles(6, {kStatusSleep}, 1), 0},
      // Periods too short to keep by halves are kept by stretches of 1 ms:
      // at most 1,000 WATCHDOG=1 a second, and the sleep still ends.
      {"1.5 ms", {{"WATCHDOG_USEC", "1500"}}, {}, Cycles(1, Events(2000, "#sleep 0.001"), 6), 6},
      {"1 us", {{"WATCHDOG_USEC", "1"}}, {}, Cycles(1, Events(2000, "#sleep 0.001"), 6), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(counter);
    receiver.messages.clear();
    RunOptions options{.wrapper = c.wrapper, .environment = c.environment};
    // The service ends on its sixth sleep, having said all it would before it.
    options.environment.emplace_back("FASTCLOCK_EXIT_AFTER", "6");
    auto run = Start(Notified(kSocket, options));
    ASSERT_TRUE(run->WaitForExit());
    EXPECT_EQ(run->Events(), Concat({Banner(), {kInitializing}, c.cycles}));
    Events expected = {"READY=1\nSTATUS=counterStarts: 1"};
    expected.insert(expected.end(), c.pings, "WATCHDOG=1");
    EXPECT_EQ(Messages(), expected);
  }
}

TEST_F(ServiceManagerTest, AnySocketOrNoneLeavesTheConsoleAsItIsAndNeverStopsTheService) {
  ASSERT_EQ(receiver.bindError, 0);
  const std::string tooLong = "/notify/" + std::string(120, 'x');
  const std::string abstractName = "@tolvik-test-" + std::to_string(getpid());
  struct Case {
    std::string socket;  // NOTIFY_SOCKET; empty: unset
    std::string sayso;   // the one console line that says the socket fails; empty: none
    bool received;       // the test's socket receives the messages
  } cases[] = {
      {"", "", false},
      {kSocket, "", true},
      {abstractName, "", true},
      {"/notify/missing", "notify /notify/missing: No such file or directory", false},
      {tooLong, "notify " + tooLong + ": File name too long", false},
  };
  std::string unsetOutput;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket.empty() ? "unset" : c.socket);
    std::filesystem::remove(counter);
    std::filesystem::remove(notify + "/go");
    receiver.messages.clear();
    // The watchdog too, so that a failing socket is tried again and again.
    RunOptions options{
        .environment = {{"FASTCLOCK_EXIT_AFTER", "3"}, {"WATCHDOG_USEC", "30000000"}}};
    std::unique_ptr<DatagramReceiver> abstract;
    if (c.socket[0] == '@') {
      // An abstract name belongs to a network namespace, and the sandbox has
      // its own: the service starts once the name is bound in there. The
      // wait's own sleeps go without the fast clock, which would trace them
      // and count them against FASTCLOCK_EXIT_AFTER.
      options.wrapper = Shell("until [ -e /notify/go ]; do LD_PRELOAD= sleep 0.1; done");
    }
    auto run = Start(Notified(c.socket, options));
    if (c.socket[0] == '@') {
      std::string root = run->Root();
      std::string netns = root.substr(0, root.size() - 4) + "ns/net";
      std::thread binder([&] {
        int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
          abstract = std::make_unique<DatagramReceiver>(c.socket);
        }
        if (ns >= 0) close(ns);
      });
      binder.join();
      ASSERT_TRUE(abstract && abstract->bindError == 0) << netns;
      WriteFile(notify + "/go", "");
    }
    ASSERT_TRUE(run->WaitForExit());
    Events expected = Concat({Banner(), {kInitializing}});
    if (!c.sayso.empty()) expected.push_back("[ tolvik ] [ " + c.sayso + " ]");
    expected = Concat({expected, Cycles(3, {kStatusSleep}, 1)});
    EXPECT_EQ(run->Events(), expected);
    Events sent = {"READY=1\nSTATUS=counterStarts: 1", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"};
    EXPECT_EQ(abstract ? abstract->Receive() : Messages(), c.received ? sent : Events());
    if (c.socket.empty()) {
      unsetOutput = WithoutStamps(run->Output());
      ASSERT_FALSE(unsetOutput.empty());
    } else if (c.sayso.empty()) {
      EXPECT_EQ(WithoutStamps(run->Output()), unsetOutput);  // byte for byte
    }
  }
}

TEST_F(ServiceManagerTest, PriorityPrefixOnlyWhereStandardOutputIsTheJournalStream) {
  Counter(Stored(41));
  // The service's standard output is the sandbox's pipe: JOURNAL_STREAM names it.
  const std::string journal = "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)";
  zemutils::Result<zemutils::FolderLock> lock = zemutils::LockFolder(userpersist);
  ASSERT_FALSE(lock.error) << *lock.error;
  auto run = Start(Notified("", {.readOnlyUserpersist = true, .wrapper = Shell(journal)}));
  ASSERT_TRUE(run->WaitUntil([&] { return run->Output().find("<4>") != std::string::npos; }));
  lock.value.Release();
  const std::string writeError =
      "[ addLog ] [ writeJSONErr:open /userpersist/counter.json.tmp: Read-only file system ]";
  ASSERT_TRUE(run->WaitUntil([&] {
    return run->Output().find("Read-only file system ]\n#sleep 10.000\n") != std::string::npos;
  }));
  ASSERT_TRUE(run->RemountUserpersistWritable());
  ASSERT_TRUE(run->WaitUntil([&] {
    return run->Output().find("counterStarts: 42, hello ]\n#sleep 2.000\n") != std::string::npos;
  }));
  // Each line with its priority, time stamps aside: the store's failures
  // until the remount, then status lines.
  auto line = [](const std::string& priority, const std::string& event) {
    return priority + "[ STAMP ] " + event;
  };
  Events lines;
  std::istringstream output(WithoutStamps(run->Output()));
  for (std::string text; std::getline(output, text);) {
    if (text.rfind("#", 0) == 0) continue;
    // Repeats of the failure and of the status line counted once.
    if (lines.size() >= 7 && text == lines.back()) continue;
    lines.push_back(text);
  }
  Events banner = Banner();
  EXPECT_EQ(lines, (Events{line("<6>", banner[0]), line("<6>", banner[1]), line("<6>", banner[2]),
                           line("<6>", banner[3]), line("<4>", kWaiting), line("<6>", kGetting),
                           line("<3>", writeError), line("<6>", Status(42, "hello"))}));

  // Elsewhere, not a byte more: JOURNAL_STREAM naming something else, or
  // unset, or standard output a file while JOURNAL_STREAM names the pipe.
  struct Case {
    std::string name;
    std::string script;
    std::string file;  // where standard output goes; empty: the pipe
  } cases[] = {
      {"another file", "export JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null)", ""},
      {"unset", "unset JOURNAL_STREAM", ""},
      {"a file", journal + "; exec >/notify/out", notify + "/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(counter);
    RunOptions options{.wrapper = Shell(c.script), .environment = {{"FASTCLOCK_EXIT_AFTER", "2"}}};
    auto plain = Start(Notified("", options));
    ASSERT_TRUE(plain->WaitForExit());
    std::string written = c.file.empty() ? plain->Output() : ReadFile(c.file).value_or("");
    std::istringstream stream(written);
    Events console;
    for (std::string text; std::getline(stream, text);) {
      if (text.rfind("#", 0) == 0) continue;
      std::optional<ConsoleLine> parsed = ParseConsoleLine(text);
      console.push_back(parsed ? "[ " + parsed->tag + " ] [ " + parsed->message + " ]"
                               : "MALFORMED: " + text);
    }
    EXPECT_EQ(console, Concat({Banner(), {kInitializing, Status(1, "hello"), Status(1, "hello")}}));
  }
}

TEST_F(ServiceManagerTest, ReadyReachesASocketBoundAfterTheServiceStartedOnceTheCountIsStored) {
  // The manager's socket is not there yet when the service is ready.
  Counter(Stored(41));
  const std::string late = notify + "/late";
  auto run = Start(Notified("/notify/late"));
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 3));
  const std::string missing = "[ tolvik ] [ notify /notify/late: No such file or directory ]";
  EXPECT_EQ(Head(*run, 7), Concat({Banner(), {kGetting, missing, Status(42, "hello")}}));
  // Bound a moment later: READY=1 comes with the next sleep, once, after
  // the store.
  DatagramReceiver bound(late);
  ASSERT_EQ(bound.bindError, 0);
  std::optional<std::string> storedAtReady;
  auto readies = [&] {
    const Events& all = bound.Receive();
    return static_cast<size_t>(std::count(all.begin(), all.end(), kReady42));
  };
  ASSERT_TRUE(run->WaitUntil([&] {
    if (readies() > 0 && !storedAtReady) storedAtReady = ReadFile(counter);
    return storedAtReady.has_value();
  }));
  const size_t lines = run->Count(Status(42, "hello"));
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), lines + 5));
  EXPECT_EQ(storedAtReady, Stored(42));
  EXPECT_EQ(readies(), 1u) << ::testing::PrintToString(bound.messages);
  EXPECT_EQ(bound.messages.front(), kReady42);
  EXPECT_EQ(run->Count(missing), 1u);
}

}  // namespace
