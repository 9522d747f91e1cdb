#include "fileUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zemutils {

bool FileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

std::string ErrnoText(std::string_view operation, std::string_view path, int error) {
  const char* reason = std::strerror(error);
  std::string text;
  text.reserve(operation.size() + path.size() + std::strlen(reason) + 3);
  text.append(operation).append(" ").append(path).append(": ").append(reason);
  return text;
}

ErrorKind KindOf(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOLCK:
      return ErrorKind::kShortage;
    case EIO:
    case EBADMSG:  // a flash page that its ECC could not correct
    case EUCLEAN:  // the same, on some flash file systems
      return ErrorKind::kIo;
    default:
      return ErrorKind::kUnusable;
  }
}

Error ErrnoError(std::string_view operation, std::string_view path, int error) {
  return {ErrnoText(operation, path, error), KindOf(error)};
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
  int check = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (check < 0) return ErrnoError("open", target, errno);
  int status = fstat(check, &existing);
  int error = errno;
  close(check);
  if (status != 0) return ErrnoError("stat", target, error);
  return std::nullopt;
}

// A new, empty temporary file for `target`, open for writing, and its name in
// `tmpPath`: target + ".tmp", or, when something that cannot be removed holds
// that name, target + ".tmp.N". A file left at such a name by an interrupted
// write is stale, since the caller keeps other writers out, and is removed.
Result<int> CreateTemporary(const std::string& target, std::string& tmpPath) {
  constexpr int kNames = 16;
  Error firstError;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    tmpPath = target + ".tmp";
    if (attempt > 0) tmpPath += "." + std::to_string(attempt);
    unlink(tmpPath.c_str());
    int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return {fd};
    int error = errno;
    if (attempt == 0) firstError = ErrnoError("open", tmpPath, error);
    if (error != EEXIST)
      return {-1, attempt == 0 ? firstError : ErrnoError("open", tmpPath, error)};
  }
  return {-1, firstError};
}

// Gives the new temporary `fd` the owner, group and permission bits of the
// file it replaces (`existing`), as far as this process may.
Error TakeOver(int fd, const std::string& tmpPath, const struct stat& existing) {
  struct stat created;
  if (fstat(fd, &created) != 0) return ErrnoError("stat", tmpPath, errno);
  // Without the privilege to give files away the kernel refuses (EPERM), and
  // the file stays this process's own.
  if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
      fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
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
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error != EACCES) return ErrnoError("open", folder, error);
    if (syncfs(fileFd) != 0) return ErrnoError("syncfs", folder, errno);
    return std::nullopt;
  }
  Error error;
  if (fsync(fd) != 0) error = ErrnoError("fsync", folder, errno);
  close(fd);
  return error;
}

// Makes the renamed `target` and its name durable: the file itself first, not
// only its folder, since some file systems (FAT) write the moved name with
// the file.
Error SyncReplaced(const std::string& target) {
  int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", target, errno);
  Error error;
  if (fsync(fd) != 0) error = ErrnoError("fsync", target, errno);
  if (!error) error = SyncFolder(FolderOf(target), fd);
  close(fd);
  return error;
}

}  // namespace

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

Result<int> LockFolder(const std::string& folder, void (*beforeWaiting)()) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {-1, ErrnoError("open", folder, errno)};
  int how = LOCK_EX | LOCK_NB;
  while (flock(fd, how) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK && how != LOCK_EX) {
      if (beforeWaiting) beforeWaiting();
      how = LOCK_EX;
      continue;
    }
    if (error == EINTR) continue;
    close(fd);
    return {-1, ErrnoError("lock", folder, error)};
  }
  return {fd};
}

void Unlock(int lock) {
  if (lock >= 0) close(lock);  // closing the last descriptor releases the lock
}

Written WriteFileDurably(const std::string& path, std::string_view bytes) {
  struct stat existing {};
  Result<std::string> target = ReplacementTarget(path, existing);
  if (target.error) return {target.error};
  std::string tmpPath;
  Result<int> fd = CreateTemporary(target.value, tmpPath);
  if (fd.error) return {fd.error};
  Error error;
  if (existing.st_mode != 0) {
    // Replace only what could have been written in place.
    error = CheckWritable(target.value, existing);
    if (!error) error = TakeOver(fd.value, tmpPath, existing);
  }
  if (!error) error = FillTemporary(fd.value, tmpPath, bytes);
  if (close(fd.value) != 0 && !error) error = ErrnoError("close", tmpPath, errno);
  if (!error && rename(tmpPath.c_str(), target.value.c_str()) != 0) {
    int renameError = errno;
    error = ErrnoError("rename " + tmpPath, target.value, renameError);
  }
  if (error) {
    unlink(tmpPath.c_str());
    return {error};
  }
  return {SyncReplaced(target.value), true};
}

}  // namespace zemutils
