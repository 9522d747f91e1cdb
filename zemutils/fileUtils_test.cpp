/*
 * Exercises the file helpers against real files, folders, links and pipes, checking both what a
 * call returns and what it leaves on disk. A test sets the scene in a scratch folder, makes the
 * call, then reads content, mode or owner back through other means. Denied access and lock
 * contention are observed through AsUnprivilegedUser, since a privileged process passes permission
 * checks. Giving files to other owners needs root rights. The umask belongs to the whole process,
 * so tests that change it restore it before checking results.
 */
#include "zemutils/fileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>

#include "testSupport.h"

namespace zemutils {
namespace {

using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// Follows links and keeps the set-id and sticky bits beside the permissions. If the query fails,
// the test is marked failed and the zeroed status gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(FileExistsTest, FalseOnlyWhenThePathDoesNotExist) {
  ScratchDir dir;
  WriteFile(dir.path + "/file", "x");
  ASSERT_EQ(symlink("nowhere", (dir.path + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir.path + "/file", true},
      {dir.path, true},                  // a folder
      {dir.path + "/file/child", true},  // ENOTDIR is not "does not exist"
      {dir.path + "/absent", false},
      {dir.path + "/absent/child", false},  // missing parent folder
      {dir.path + "/dangling", false},      // link to nothing
  };
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}

TEST(FileExistsTest, TrueWhenPermissionDeniesTheQuery) {
  ScratchDir dir;
  std::string locked = dir.path + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  WriteFile(locked + "/file", "x");
  // The outer folder must be searchable by the other user, so that the denial comes from the
  // locked folder alone.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // Done after the file is written. Without search permission on the folder, even querying a name
  // inside it gives EACCES.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  std::string inside = locked + "/file";
  bool denied = testing_support::AsUnprivilegedUser([&] {
    struct stat status;
    return stat(inside.c_str(), &status) != 0 && errno == EACCES;
  });
  ASSERT_TRUE(denied) << "the check must meet EACCES to mean anything";
  EXPECT_TRUE(testing_support::AsUnprivilegedUser([&] { return FileExists(inside); }));
  // The same user gets false for a name that is truly absent, so the true above is due to the
  // denial and not to the user.
  EXPECT_FALSE(
      testing_support::AsUnprivilegedUser([&] { return FileExists(dir.path + "/absent"); }));
}

TEST(ErrnoTextTest, NamesOperationPathAndReason) {
  EXPECT_EQ(ErrnoText("open", "/a/b", ENOENT), "open /a/b: No such file or directory");
}

class WriteFileDurablyTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer reads it.
  ScratchDir dir;
  std::string path = dir.path + "/counter.json";
};

TEST_F(WriteFileDurablyTest, CreatesTheFileWithExactlyTheBytesAndNoTemporary) {
  // With a creation mode of 0666, this mask leaves 0666 & ~022 = 0644, whatever mask the test run
  // was started with.
  mode_t saved = umask(022);
  Written written = WriteFileDurably(path, R"({"counterStarts":7})");
  umask(saved);
  // The streamed text is evaluated only when the check fails, so an absent error is not
  // dereferenced.
  EXPECT_FALSE(written.error) << *written.error;
  EXPECT_TRUE(written.replaced);
  EXPECT_EQ(ReadFile(path), R"({"counterStarts":7})");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(WriteFileDurablyTest, NewFileModeHonoursTheUmask) {
  mode_t saved = umask(077);
  Error error = WriteFileDurably(path, "x").error;
  umask(saved);
  EXPECT_FALSE(error);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(WriteFileDurablyTest, ReplacesContentAndKeepsTheExistingPermissionsOwnerAndGroup) {
  struct Case {
    mode_t mode, kept;  // set-id and sticky bits are dropped
    uid_t owner;
    gid_t group;
  } cases[] = {
      {0640, 0640, 0, 0},     {0600, 0600, 1000, 1000}, {0640, 0640, 0, 1000},
      {02644, 0644, 0, 1000}, {04755, 0755, 1000, 0},   {01644, 0644, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner) + ":" +
                 std::to_string(c.group));
    // The old text is longer than "new", so overwriting without truncation would leave a visible
    // tail.
    WriteFile(path, "a much longer old content than the new one");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    // Comes after chown, which can clear set-id bits: 04755 has to be in place when the write
    // starts for its reduction to 0755 to mean anything.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_FALSE(WriteFileDurably(path, "new").error);
    EXPECT_EQ(ReadFile(path), "new");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.kept);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_gid, c.group);
  }
}

TEST_F(WriteFileDurablyTest, AStaleTemporaryFromAnInterruptedWriteDoesNoHarm) {
  WriteFile(path + ".tmp", "half a wri");
  // Differs from the 0644 expected below, so reusing the stale file with its old mode would show.
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0600), 0);
  mode_t saved = umask(022);
  EXPECT_FALSE(WriteFileDurably(path, "whole").error);
  umask(saved);
  EXPECT_EQ(ReadFile(path), "whole");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(WriteFileDurablyTest, FailuresNameTheStepAndLeaveTheOldContent) {
  std::string missing = dir.path + "/absent/counter.json";
  // The missing parent is reported by the open of the temporary, hence the .tmp in the text.
  EXPECT_EQ(WriteFileDurably(missing, "x").error,
            "open " + missing + ".tmp: No such file or directory");

  // A folder in the way cannot be replaced by a file.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFile(path + "/keep", "old");
  // The folder is met only at the rename, when the temporary already exists, so its removal after
  // a failure is tested too.
  EXPECT_EQ(WriteFileDurably(path, "x").error,
            "rename " + path + ".tmp " + path + ": Is a directory");
  EXPECT_EQ(ReadFile(path + "/keep"), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(WriteFileDurablyTest, WritesThroughLinksToARegularFileAndKeepsTheLinks) {
  std::filesystem::create_directory(dir.path + "/data");
  const std::string target = dir.path + "/data/counter.json";
  struct Case {
    const char* name;
    const char* link;  // what counter.json points to
    bool targetExists;
  } cases[] = {
      {"relative", "data/counter.json", true},
      {"absolute", nullptr, true},
      {"dangling", "data/counter.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not its target; on the first pass there is nothing to remove, which
    // is no error.
    std::filesystem::remove(path);
    std::filesystem::remove(target);
    if (c.targetExists) {
      WriteFile(target, "old");
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    }
    // A null link selects the absolute target path; the relative ones resolve from the folder
    // holding the link.
    std::filesystem::create_symlink(c.link ? c.link : target, path);
    EXPECT_EQ(WriteFileDurably(path, "new").error, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(ReadFile(target), "new");
    if (c.targetExists) {
      EXPECT_EQ(ModeOf(target), 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  }
}

TEST_F(WriteFileDurablyTest, ALinkLoopFailsAndALinkToAnythingButAFileIsReplaced) {
  // The link names itself, so resolving it can never end.
  std::filesystem::create_symlink("counter.json", path);
  EXPECT_EQ(WriteFileDurably(path, "x").error,
            "open " + path + ": Too many levels of symbolic links");
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/null", path);
  EXPECT_EQ(WriteFileDurably(path, "x").error, std::nullopt);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // Reading from /dev/null gives nothing, so getting "x" back proves that a regular file took the
  // link's place.
  EXPECT_EQ(ReadFile(path), "x");
}

TEST_F(WriteFileDurablyTest, ALeftoverThatCannotBeRemovedIsGoneAround) {
  // A folder with something in it can be neither unlinked nor removed as an empty folder, so the
  // usual temporary name stays taken.
  std::filesystem::create_directories(path + ".tmp/inside");
  EXPECT_EQ(WriteFileDurably(path, "first").error, std::nullopt);
  EXPECT_EQ(ReadFile(path), "first");
  WriteFile(path + ".tmp.1", "stale");  // an interrupted write that went around it
  EXPECT_EQ(WriteFileDurably(path, "second").error, std::nullopt);
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp.1"));
  EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp"));
}

TEST_F(WriteFileDurablyTest, AFileThatMayNotBeWrittenIsNotReplaced) {
  // Renaming over a file needs write permission on its folder, not on the file. With the folder
  // open to everyone, only a check of the file itself can refuse.
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  WriteFile(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_TRUE(testing_support::AsUnprivilegedUser([&] {
    return WriteFileDurably(path, "new").error == "open " + path + ": Permission denied";
  }));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ModeOf(path), 0444u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Whether another process (a child, as nobody) could take the lock on
// `folder` now.
bool OthersMayLock(const std::string& folder) {
  // A fresh open gives a lock holder of its own, and LOCK_NB makes a conflict fail at once instead
  // of waiting. A failed open also gives false, so callers first make the folder readable to
  // others.
  return testing_support::AsUnprivilegedUser([&] {
    int other = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    return other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
  });
}

TEST(LockFolderTest, OneHolderAtATime) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  Result<FolderLock> held = LockFolder(dir.path);
  ASSERT_FALSE(held.error) << *held.error;
  ASSERT_TRUE(held.value.IsHeld());
  // Another holder (a child process) cannot take it meanwhile.
  EXPECT_TRUE(testing_support::AsUnprivilegedUser([&] {
    int other = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    // Checking errno tells a lock held elsewhere from a failed open or another lock error.
    return other >= 0 && flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }));
  held.value.Release();
  EXPECT_FALSE(held.value.IsHeld());
  EXPECT_TRUE(OthersMayLock(dir.path));
  Result<FolderLock> missing = LockFolder(dir.path + "/absent");
  EXPECT_FALSE(missing.value.IsHeld());
  EXPECT_EQ(missing.error, "open " + dir.path + "/absent: No such file or directory");
}

TEST(LockFolderTest, HeldWhileItsOwnerLivesWhereverItMoves) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  std::optional<FolderLock> owner;
  {
    Result<FolderLock> taken = LockFolder(dir.path);
    ASSERT_FALSE(taken.error) << *taken.error;
    // The source is destroyed at the end of this block; had it kept the descriptor, that would
    // close it and drop the lock.
    owner = std::move(taken.value);
  }
  EXPECT_TRUE(owner->IsHeld());
  EXPECT_FALSE(OthersMayLock(dir.path)) << "released by the object it was moved from";
  owner.reset();
  EXPECT_TRUE(OthersMayLock(dir.path)) << "not released on destruction";
}

TEST(WriteAllTest, WritesEverythingAndReportsTheFailure) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(WriteAll(pipeEnds[1], "whole"), 0);
  char got[8] = {};
  EXPECT_EQ(read(pipeEnds[0], got, sizeof got), 5);
  close(pipeEnds[0]);
  // By default SIGPIPE ends the process; ignored, it lets the write return EPIPE once the read end
  // is closed.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(pipeEnds[1], "nobody reads"), EPIPE);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace zemutils
