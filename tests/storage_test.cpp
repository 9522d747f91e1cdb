// The counter's storage as whoever controls the device's files may leave it:
// links, leftovers, files the service may not write, storage that appears
// late, a process short of descriptors. The real binary, in the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "serviceTest.h"
#include "zemutils/fileUtils.h"

namespace {

using namespace testing_support;  // NOLINT(google-build-using-namespace): the fixture's vocabulary
using zemutils::Result;

constexpr uid_t kNobody = 65534;

// Runs the service as the user nobody.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

std::string WriteError(const std::string& text) {
  return "[ addLog ] [ writeJSONErr:" + text + " ]";
}

std::string ReadError(const std::string& text) { return "[ addLog ] [ readJSONErr:" + text + " ]"; }

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

using Links = std::vector<std::pair<std::string, std::string>>;  // in /userpersist: name, target

// counter.json, then links to links, `links` links in all, the last to
// /data/counter.json.
Links LinkChain(int links) {
  Links chain;
  std::string name = "counter.json";
  for (int link = 1; link < links; ++link) {
    chain.emplace_back(name, "link" + std::to_string(link));
    name = "link" + std::to_string(link);
  }
  chain.emplace_back(name, "/data/counter.json");
  return chain;
}

class StorageTest : public ServiceTest {
 protected:
  // A folder beside the device folders, seen at /data in the sandbox.
  RunOptions WithData(RunOptions options = {}) const {
    std::filesystem::create_directories(data);
    options.sandboxOptions.insert(options.sandboxOptions.end(), {"--bind", data, "/data"});
    return options;
  }
  std::string data = dir.path + "/data";
};

TEST_F(StorageTest, ALinkedCounterIsWrittenThroughToItsTarget) {
  struct Case {
    const char* name;
    Links links;
    bool readOnlyUserpersist;
    long long count;
  } cases[] = {
      {"relative link", {{"counter.json", "../data/counter.json"}}, false, 42},
      {"absolute link, read-only folder", {{"counter.json", "/data/counter.json"}}, true, 42},
      {"chain of links", {{"counter.json", "middle"}, {"middle", "/data/counter.json"}}, true, 42},
      {"chain of 40 links, as many as one lookup follows", LinkChain(40), true, 42},
      {"dangling link", {{"counter.json", "/data/counter.json"}}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    EmptyFolder(userpersist);
    std::filesystem::create_directories(data);
    if (c.count != 1) WriteFile(data + "/counter.json", Stored(c.count - 1));
    for (const auto& [name, target] : c.links) {
      std::filesystem::create_symlink(target, userpersist + "/" + name);
    }
    RunOptions options = WithData({.readOnlyUserpersist = c.readOnlyUserpersist});
    auto run = Start(options);
    EXPECT_TRUE(run->WaitForCount(Status(c.count, "hello"), 1));
    EXPECT_TRUE(S_ISLNK(ModeOf(counter)));
    EXPECT_EQ(ReadFile(data + "/counter.json"), Stored(c.count));
    EXPECT_TRUE(S_ISREG(ModeOf(data + "/counter.json")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data),
                            std::filesystem::directory_iterator()),
              1)
        << "the counter file alone in its folder";
  }
}

TEST_F(StorageTest, AHardLinkToTheCounterFileKeepsTheOldCount) {
  // The store gives the name a new file; the old one lives on under the link.
  Counter(Stored(41));
  const std::string linked = userpersist + "/counter.json.hardlink";
  std::filesystem::create_hard_link(counter, linked);
  StartAndWaitForStatus(42, "hello");
  EXPECT_EQ(ReadFile(counter), Stored(42));
  EXPECT_EQ(ReadFile(linked), Stored(41));
}

TEST_F(StorageTest, ALinkLoopOrATooLongChainIsAFailedWrite) {
  struct Case {
    const char* name;
    Links links;
  } cases[] = {
      {"a link to itself", {{"counter.json", "counter.json"}}},
      {"a chain of 41 links, one more than one lookup follows", LinkChain(41)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    EmptyFolder(userpersist);
    std::filesystem::create_directories(data);
    WriteFile(data + "/counter.json", Stored(41));
    for (const auto& [name, target] : c.links) {
      std::filesystem::create_symlink(target, userpersist + "/" + name);
    }
    auto run = Start(WithData());
    const std::string error =
        WriteError("open /userpersist/counter.json: Too many levels of symbolic links");
    ASSERT_TRUE(run->WaitForCount(error, 2));
    EXPECT_EQ(Head(*run, 8), Concat({Banner(), {kGetting, error, kRetrySleep, error}}));
    EXPECT_TRUE(S_ISLNK(ModeOf(counter)));
    EXPECT_EQ(ReadFile(data + "/counter.json"), Stored(41));
  }
}

TEST_F(StorageTest, ALinkToWhatIsNotARegularFileIsReplaced) {
  for (const char* target : {"/dev/null", "."}) {  // a device, the folder itself
    SCOPED_TRACE(target);
    std::filesystem::remove(counter);
    std::filesystem::create_symlink(target, counter);
    StartAndWaitForStatus(1, "hello", 1);
    EXPECT_TRUE(S_ISREG(ModeOf(counter)));
    EXPECT_EQ(ReadFile(counter), Stored(1));
  }
}

TEST_F(StorageTest, ALeftoverThatCannotBeRemovedDoesNotStopTheStore) {
  struct Case {
    const char* name;
    bool asNobody;
  } cases[] = {{"a folder at the temporary name", false},
               {"another user's file in a sticky folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyFolder(userpersist);
    Counter(Stored(41));
    if (c.asNobody) {
      WriteFile(counter + ".tmp", "someone else's");
      ASSERT_EQ(chmod(userpersist.c_str(), 01777), 0);
      ASSERT_EQ(chown(counter.c_str(), kNobody, kNobody), 0);
    } else {
      std::filesystem::create_directories(counter + ".tmp/inside");
    }
    auto run = Start({.wrapper = c.asNobody ? kAsNobody : std::vector<std::string>{}});
    ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 2));
    EXPECT_EQ(ReadFile(counter), Stored(42));
    run->Kill();
    StartAndWaitForStatus(43, "hello");
    EXPECT_EQ(ReadFile(counter), Stored(43));
    EXPECT_FALSE(std::filesystem::exists(counter + ".tmp.1")) << "no temporary left behind";
  }
}

TEST_F(StorageTest, AFileTheServiceMayNotWriteIsNotReplaced) {
  struct Case {
    mode_t mode;
    Events expected;  // after the banner
  } cases[] = {
      // Unreadable too: the reset path, whose store fails the same way.
      {0000,
       {kGetting, WriteError("open /userpersist/counter.json: Permission denied"), kRetrySleep,
        WriteError("open /userpersist/counter.json: Permission denied")}},
      {0444,
       {kGetting, WriteError("open /userpersist/counter.json: Permission denied"), kRetrySleep,
        WriteError("open /userpersist/counter.json: Permission denied")}},
  };
  ASSERT_EQ(chown(userpersist.c_str(), kNobody, kNobody), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Counter(Stored(41));
    ASSERT_EQ(chown(counter.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(counter.c_str(), c.mode), 0);
    auto run = Start({.wrapper = kAsNobody});
    ASSERT_TRUE(run->WaitForCount(c.expected.back(), 2));
    EXPECT_EQ(Head(*run, 4 + c.expected.size()), Concat({Banner(), c.expected}));
    EXPECT_EQ(ReadFile(counter), Stored(41));
    EXPECT_EQ(ModeOf(counter) & 07777, c.mode);
  }
}

TEST_F(StorageTest, StorageThatAppearsLateIsCountedOnFrom) {
  // No counter file, and storage that cannot be written yet.
  auto run = Start({.readOnlyUserpersist = true});
  const std::string error = WriteError("open /userpersist/counter.json.tmp: Read-only file system");
  ASSERT_TRUE(run->WaitForCount(error, 1));
  // The stored count shows up, as when the real storage is mounted late.
  Counter(Stored(500));
  ASSERT_TRUE(run->WaitForCount(kGetting, 1));
  ASSERT_TRUE(run->RemountUserpersistWritable());
  ASSERT_TRUE(run->WaitForCount(Status(501, "hello"), 1));
  EXPECT_EQ(ReadFile(counter), Stored(501));
  EXPECT_EQ(run->Count(Status(1, "hello")), 0u);
  EXPECT_EQ(Head(*run, 6), Concat({Banner(), {kInitializing, error}}));
}

TEST_F(StorageTest, RunningShortOfDescriptorsWaitsInsteadOfResetting) {
  Counter(Stored(41));
  // Another instance's store is under way: the service waits for the lock.
  Result<zemutils::FolderLock> lock = zemutils::LockFolder(userpersist);
  ASSERT_FALSE(lock.error) << *lock.error;
  auto run = Start();
  size_t open = 0;
  ASSERT_TRUE(run->WaitUntil([&] {
    // Waiting for the lock with the folder open: no descriptor to spare after it.
    const std::string proc = "/proc/" + std::to_string(run->Pid());
    open = 0;
    bool waiting = false;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
      ++open;
      waiting |= std::filesystem::read_symlink(entry.path(), ignored) == "/userpersist";
    }
    return waiting;
  }));
  // Only the soft limit: raising it again later needs no privilege.
  rlimit before{};
  ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight{open, before.rlim_max};
  ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  lock.value.Release();
  const std::string error =
      ReadError("parseJSON: open /userpersist/counter.json: Too many open files");
  ASSERT_TRUE(run->WaitForCount(error, 2));
  EXPECT_EQ(Head(*run, 9), Concat({Banner(), {kWaiting, kGetting, error, kRetrySleep, error}}));
  EXPECT_EQ(ReadFile(counter), Stored(41));

  ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(ReadFile(counter), Stored(42));
  for (const std::string& event : run->Console()) {
    EXPECT_EQ(event.find("writeJSONErr"), std::string::npos) << event;
  }
}

TEST_F(StorageTest, AFolderThatMayBeWrittenButNotReadIsSyncedThroughItsFile) {
  // The service may create and rename in /userpersist, but not open it.
  ASSERT_EQ(chown(userpersist.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(userpersist.c_str(), 0333), 0);
  for (long long count : {1, 2}) {
    SCOPED_TRACE(count);
    auto run = Start({.wrapper = kAsNobody});
    ASSERT_TRUE(run->WaitForCount(Status(count, "hello"), 1));
    EXPECT_EQ(Head(*run, 6),
              Concat({Banner(), {count == 1 ? kInitializing : kGetting, Status(count, "hello")}}));
    EXPECT_EQ(ReadFile(counter), Stored(count));
  }
}

TEST_F(StorageTest, ALockHeldByAnotherProcessIsWaitedForAndSaidSo) {
  Counter(Stored(41));
  Result<zemutils::FolderLock> lock = zemutils::LockFolder(userpersist);
  ASSERT_FALSE(lock.error) << *lock.error;
  auto run = Start();
  ASSERT_TRUE(run->WaitForCount(kWaiting, 1));
  EXPECT_EQ(run->Events(), Concat({Banner(), {kWaiting}}));
  EXPECT_EQ(ReadFile(counter), Stored(41));
  lock.value.Release();
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(Head(*run, 7), Concat({Banner(), {kWaiting, kGetting, Status(42, "hello")}}));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(StorageTest, ACounterFileTooBigToLoadIsWaitedOnAndSaidSoNeverReset) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's own memory does not fit under an address-space limit";
#endif
#endif
  // More than the process can hold: a 32-bit process cannot hold 3 GiB at all;
  // a 64-bit one is held to 256 MiB. The file is sparse, and cost no disk.
  const bool emulated = Emulated();
  const off_t size = emulated ? off_t{3} << 30 : off_t{300} << 20;
  Counter("");
  ASSERT_EQ(truncate(counter.c_str(), size), 0);
  RunOptions options;
  if (!emulated) options.wrapper = {"prlimit", "--as=268435456", "--"};
  auto run = Start(options);
  const std::string error = ReadError(
      "failed to parse json file: /userpersist/counter.json. Error: read "
      "/userpersist/counter.json: Cannot allocate memory");
  ASSERT_TRUE(run->WaitForCount(error, 2));
  EXPECT_EQ(Head(*run, 8), Concat({Banner(), {kGetting, error, kRetrySleep, error}}));
  struct stat status {};
  ASSERT_EQ(stat(counter.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, size) << "the stored file was replaced";
  // Once the file can be loaded, the count goes on from it.
  WriteFile(counter + ".new", Stored(41));
  std::filesystem::rename(counter + ".new", counter);
  ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

// How the service runs: as root with every capability, as root without the
// capability to give files away, or confined as its unit runs it.
enum class Confinement { kRoot, kNoChown, kUnit };

RunOptions ConfinedAs(Confinement confinement) {
  RunOptions options;
  if (confinement == Confinement::kNoChown) options.sandboxOptions = {"--cap-drop", "CAP_CHOWN"};
  options.unit = confinement == Confinement::kUnit;
  return options;
}

TEST_F(StorageTest, AReplacedCounterFileKeepsItsOwnerGroupAndPermissions) {
  struct Case {
    Confinement confinement;
    uid_t owner;
    gid_t group;
    mode_t mode;
    // What the new file gets; an owner of -1: the file is not replaced, since
    // the service may not write it.
    uid_t newOwner;
    gid_t newGroup;
    mode_t kept;
  } cases[] = {
      {Confinement::kRoot, 1000, 1000, 0644, 1000, 1000, 0644},
      {Confinement::kRoot, 0, 1000, 0640, 0, 1000, 0640},  // read by a group of peers
      {Confinement::kRoot, 0, 0, 02644, 0, 0, 0644},       // a set-id or sticky bit is never kept
      {Confinement::kRoot, 0, 0, 01644, 0, 0, 0644},
      {Confinement::kRoot, 1000, 0, 04600, 1000, 0, 0600},
      // Without the capability, the owner cannot be given away: the file
      // becomes the service's own, with its permission bits.
      {Confinement::kNoChown, 1000, 1000, 0666, 0, 0, 0666},
      {Confinement::kNoChown, 0, 1000, 0640, 0, 0, 0640},
      // Under the unit only root is mapped: others show as 65534, and cannot
      // be given at all; a file the unit may not write is kept.
      {Confinement::kUnit, 0, 1000, 0640, 0, 0, 0640},
      {Confinement::kUnit, 1000, 0, 0664, 0, 0, 0664},
      {Confinement::kUnit, 1000, 1000, 0666, 0, 0, 0666},
      {Confinement::kUnit, 1000, 1000, 0644, static_cast<uid_t>(-1), 1000, 0644},
      {Confinement::kUnit, 0, 0, 0644, 0, 0, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.confinement)) + ": " + std::to_string(c.owner) +
                 ":" + std::to_string(c.group) + " " + std::to_string(c.mode));
    Counter(Stored(41));
    ASSERT_EQ(chown(counter.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(counter.c_str(), c.mode), 0);
    auto run = Start(ConfinedAs(c.confinement));
    const bool replaced = c.newOwner != static_cast<uid_t>(-1);
    if (replaced) {
      ASSERT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
      EXPECT_EQ(Head(*run, 6), Concat({Banner(), {kGetting, Status(42, "hello")}}));
    } else {
      const std::string error = WriteError("open /userpersist/counter.json: Permission denied");
      ASSERT_TRUE(run->WaitForCount(error, 2));
    }
    EXPECT_EQ(ReadFile(counter), Stored(replaced ? 42 : 41));
    struct stat status {};
    ASSERT_EQ(stat(counter.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, replaced ? c.newOwner : c.owner);
    EXPECT_EQ(status.st_gid, c.newGroup);
    EXPECT_EQ(status.st_mode & 07777, c.kept);
  }
}

TEST_F(StorageTest, AFileTheServiceMayWriteButNotReadIsResetWithoutAWriteError) {
  // Mode 0200, another user's: the service (nobody) may write it, not read it.
  Counter(Stored(41));
  ASSERT_EQ(chown(userpersist.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(counter.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(counter.c_str(), 0200), 0);
  auto run = Start({.wrapper = kAsNobody});
  ASSERT_TRUE(run->WaitForCount(kRetrySleep, 3));
  EXPECT_EQ(Head(*run, 8), Concat({Banner(), {kGetting, kRetrySleep, kRetrySleep, kRetrySleep}}));
  EXPECT_EQ(ReadFile(counter), Stored(0));
  EXPECT_EQ(ModeOf(counter) & 07777, 0200u);
}

TEST_F(StorageTest, ALeaseHolderThatGivesWayKeepsTheCount) {
  Counter(Stored(41));
  // A child takes a write lease on the counter file, as a file server does,
  // and gives it up as soon as the kernel says someone else opens the file.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sigset_t breakSignal;
    sigemptyset(&breakSignal);
    sigaddset(&breakSignal, SIGIO);
    sigprocmask(SIG_BLOCK, &breakSignal, nullptr);
    int fd = open(counter.c_str(), O_RDONLY);
    char result = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &result, 1);
    if (result != 'y') _exit(1);
    int received = 0;
    sigwait(&breakSignal, &received);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    _exit(0);
  }
  close(ready[1]);
  char result = 'n';
  EXPECT_EQ(read(ready[0], &result, 1), 1);
  close(ready[0]);
  auto endHolder = [holder] {
    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
  };
  if (result != 'y') {
    endHolder();
    FAIL() << "no lease taken";
  }
  auto run = Start();
  const std::string error =
      ReadError("parseJSON: open /userpersist/counter.json: Resource temporarily unavailable");
  EXPECT_TRUE(run->WaitForCount(Status(42, "hello"), 1));
  endHolder();
  EXPECT_EQ(Head(*run, 8), Concat({Banner(), {kGetting, error, kRetrySleep, Status(42, "hello")}}));
  EXPECT_EQ(ReadFile(counter), Stored(42));
}

TEST_F(StorageTest, FilesThatAreNotRegularFilesAreNeverWaitedOnNorRead) {
  struct Case {
    const char* name;
    bool counterFifo;        // else the configuration is replaced as below
    const char* configLink;  // nullptr: a FIFO at the configuration's path
  } cases[] = {
      {"FIFO as the configuration", false, nullptr},
      {"link to /dev/zero as the configuration", false, "/dev/zero"},
      {"FIFO as the counter file", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(counter);
    std::filesystem::remove(appconfig + "/appconfig.json");
    Config(R"({"debugLevel":1,"data":"hello"})");
    if (c.counterFifo) {
      ASSERT_EQ(mkfifo(counter.c_str(), 0600), 0);
      // The reset path stores 0 over it, as a regular file, and counts on from there.
      auto run = StartAndWaitForStatus(1, "hello");
      EXPECT_EQ(Head(*run, 6), Concat({Banner(), {kGetting, kRetrySleep}}));
      // Still the FIFO, the read below would wait for a writer for ever.
      ASSERT_TRUE(S_ISREG(ModeOf(counter))) << "the FIFO at the counter's path was not replaced";
      EXPECT_EQ(ReadFile(counter), Stored(1));
      continue;
    }
    Counter(Stored(41));
    std::string config = appconfig + "/appconfig.json";
    std::filesystem::remove(config);
    if (c.configLink) {
      std::filesystem::create_symlink(c.configLink, config);
    } else {
      ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    }
    // The settings take their fallbacks, cycle after cycle.
    auto run = StartAndWaitForStatus(42, "dummy", 2);
    EXPECT_EQ(ReadFile(counter), Stored(42));
  }
}

}  // namespace
