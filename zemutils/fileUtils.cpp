#include "fileUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

namespace zemutils {

bool FileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

namespace {

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The end of the chain of symbolic links that starts at `path`: the first
// name on it that is not a link, which may not exist, and its status in
// `status` (st_mode 0 when it does not exist). A status query or a link that
// fails is an error, never taken for "no link" or "no file".
Result<std::string> FinalTarget(const std::string& path, struct stat& status) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  for (int links = 0;; ++links) {
    if (lstat(current.c_str(), &status) != 0) {
      int error = errno;
      if (error != ENOENT) return {path, ErrnoError("lstat", current, error)};
      status.st_mode = 0;
      return {current};
    }
    if (!S_ISLNK(status.st_mode)) return {current};
    if (links == kMaxLinks) return {path, ErrnoError("open", path, ELOOP)};
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length < 0) return {path, ErrnoError("readlink", current, errno)};
    if (static_cast<size_t>(length) == sizeof target) {
      return {path, ErrnoError("readlink", current, ENAMETOOLONG)};
    }
    std::string next(target, static_cast<size_t>(length));
    current = next.front() == '/' ? next : FolderOf(current) + "/" + next;
  }
}

// Where new content for `path` goes: the final target of its links when that
// is a regular file or does not exist; otherwise the name `path` itself. In
// `existing`, the status of the regular file that the new content replaces
// (st_mode 0 when there is none).
Result<std::string> ReplacementTarget(const std::string& path, struct stat& existing) {
  Result<std::string> final = FinalTarget(path, existing);
  if (final.error || existing.st_mode == 0 || S_ISREG(existing.st_mode)) return final;
  existing.st_mode = 0;
  return {path};
}

// Whether the regular file `target` could have been written in place; its
// status, looked at through that descriptor, in `existing`.
Error CheckWritable(const std::string& target, struct stat& existing) {
  Fd check(open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!check.IsOpen()) return ErrnoError("open", target, errno);
  if (fstat(check.Get(), &existing) != 0) return ErrnoError("stat", target, errno);
  return std::nullopt;
}

// A new, empty temporary file for `target`, open for writing, and its name in
// `tmpPath`: target + ".tmp", or, when something that cannot be removed holds
// that name, target + ".tmp.N". A file left at such a name by an interrupted
// write is stale, since the caller keeps other writers out, and is removed.
Result<Fd> CreateTemporary(const std::string& target, std::string& tmpPath) {
  constexpr int kNames = 16;
  Error firstError;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    tmpPath = target + ".tmp";
    if (attempt > 0) tmpPath += "." + std::to_string(attempt);
    unlink(tmpPath.c_str());
    Fd fd(open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.IsOpen()) return {std::move(fd)};
    int error = errno;
    if (attempt == 0) firstError = ErrnoError("open", tmpPath, error);
    if (error != EEXIST)
      return {Fd(), attempt == 0 ? firstError : ErrnoError("open", tmpPath, error)};
  }
  return {Fd(), firstError};
}

// Gives the new temporary `fd` the owner, group and permission bits of the
// file it replaces (`existing`), as far as this process may.
Error TakeOver(int fd, const std::string& tmpPath, const struct stat& existing) {
  struct stat created;
  if (fstat(fd, &created) != 0) return ErrnoError("stat", tmpPath, errno);
  // Without the privilege to give files away the kernel refuses (EPERM), and
  // in a user namespace an owner that is not mapped there cannot be given at
  // all (EINVAL, user_namespaces(7)): either way the file stays this
  // process's own.
  if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
      fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
    return ErrnoError("chown", tmpPath, errno);
  }
  if (fchmod(fd, existing.st_mode & 0777) != 0) return ErrnoError("chmod", tmpPath, errno);
  return std::nullopt;
}

// Fills the new temporary `fd` with `bytes` and syncs it.
Error FillTemporary(int fd, const std::string& tmpPath, std::string_view bytes) {
  if (int error = WriteAll(fd, bytes)) return ErrnoError("write", tmpPath, error);
  if (fsync(fd) != 0) return ErrnoError("fsync", tmpPath, errno);
  return std::nullopt;
}

// Syncs the names in `folder`, which holds the open file `fileFd`. A folder
// this process may search but not read is synced with the file's whole file
// system instead.
Error SyncFolder(const std::string& folder, int fileFd) {
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) {
    int error = errno;
    if (error != EACCES) return ErrnoError("open", folder, error);
    if (syncfs(fileFd) != 0) return ErrnoError("syncfs", folder, errno);
    return std::nullopt;
  }
  if (fsync(fd.Get()) != 0) return ErrnoError("fsync", folder, errno);
  return std::nullopt;
}

// Makes the renamed file `fd`, now at `target`, and its name durable: the
// file itself first, not only its folder, since some file systems (FAT) write
// the moved name with the file.
Error SyncReplaced(int fd, const std::string& target) {
  if (fsync(fd) != 0) return ErrnoError("fsync", target, errno);
  return SyncFolder(FolderOf(target), fd);
}

}  // namespace

int WriteAll(int fd, std::string_view bytes, size_t* written) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;  // set at the first wait
  size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    ssize_t got = write(fd, bytes.data() + done, bytes.size() - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      Clock::time_point now = Clock::now();
      if (!deadline) deadline = now + kWriteWait;
      if (now >= *deadline) {
        error = EAGAIN;
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR) continue;
    }
    error = got == 0 ? EIO : errno;
    break;
  }
  if (written) *written = done;
  return error;
}

Result<FolderLock> LockFolder(const std::string& folder, void (*beforeWaiting)()) {
  Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.IsOpen()) return {FolderLock(), ErrnoError("open", folder, errno)};
  int how = LOCK_EX | LOCK_NB;
  while (flock(fd.Get(), how) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK && how != LOCK_EX) {
      if (beforeWaiting) beforeWaiting();
      how = LOCK_EX;
      continue;
    }
    if (error == EINTR) continue;
    return {FolderLock(), ErrnoError("lock", folder, error)};
  }
  return {FolderLock(std::move(fd))};
}

Written WriteFileDurably(const std::string& path, std::string_view bytes) {
  struct stat existing {};
  Result<std::string> target = ReplacementTarget(path, existing);
  if (target.error) return {target.error};
  std::string tmpPath;
  Result<Fd> fd = CreateTemporary(target.value, tmpPath);
  if (fd.error) return {fd.error};
  Error error;
  if (existing.st_mode != 0) {
    // Replace only what could have been written in place.
    error = CheckWritable(target.value, existing);
    if (!error) error = TakeOver(fd.value.Get(), tmpPath, existing);
  }
  if (!error) error = FillTemporary(fd.value.Get(), tmpPath, bytes);
  if (!error && rename(tmpPath.c_str(), target.value.c_str()) != 0) {
    int renameError = errno;
    error = ErrnoError("rename " + tmpPath, target.value, renameError);
  }
  if (error) {
    static_cast<void>(fd.value.Close(tmpPath));  // the file is removed: what it held is moot
    unlink(tmpPath.c_str());
    return {error};
  }
  // Synced through the descriptor that wrote it: a file this process may
  // write but not read needs no second open.
  error = SyncReplaced(fd.value.Get(), target.value);
  Error closed = fd.value.Close(target.value);
  return {error ? error : closed, true};
}

}  // namespace zemutils
