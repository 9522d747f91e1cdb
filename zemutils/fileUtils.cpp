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

bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOLCK;
}

namespace {

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The end of the chain of symbolic links that starts at `path`: the first
// name on it that is not a link, which may not exist.
Result<std::string> FinalTarget(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {current};
    if (links == kMaxLinks) return {path, ErrnoText("open", path, ELOOP)};
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length < 0) return {path, ErrnoText("readlink", current, errno)};
    if (static_cast<size_t>(length) == sizeof target) {
      return {path, ErrnoText("readlink", current, ENAMETOOLONG)};
    }
    std::string next(target, static_cast<size_t>(length));
    current = next.front() == '/' ? next : FolderOf(current) + "/" + next;
  }
}

// Where new content for `path` goes: the final target of its links when that
// is a regular file or does not exist; otherwise the name `path` itself.
Result<std::string> ReplacementTarget(const std::string& path) {
  Result<std::string> final = FinalTarget(path);
  struct stat status;
  if (!final.error && lstat(final.value.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return {path};
  }
  return final;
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
    if (attempt == 0) firstError = ErrnoText("open", tmpPath, error);
    if (error != EEXIST) return {-1, attempt == 0 ? firstError : ErrnoText("open", tmpPath, error)};
  }
  return {-1, firstError};
}

// Fills the new temporary `fd` with `bytes`, synced, giving it the mode of the
// regular file `target` when there is one, which must be open to writing.
Error FillTemporary(int fd, const std::string& tmpPath, const std::string& target,
                    std::string_view bytes) {
  struct stat old;
  if (lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // Replace only what could have been written in place.
    int check = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (check < 0) return ErrnoText("open", target, errno);
    int status = fstat(check, &old);
    int error = errno;
    close(check);
    if (status != 0) return ErrnoText("stat", target, error);
    if (fchmod(fd, old.st_mode & 07777) != 0) return ErrnoText("chmod", tmpPath, errno);
  }
  if (int error = WriteAll(fd, bytes)) return ErrnoText("write", tmpPath, error);
  if (fsync(fd) != 0) return ErrnoText("fsync", tmpPath, errno);
  return std::nullopt;
}

// Syncs the file or folder at `path` (a folder: the names in it).
Error SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return ErrnoText("open", path, errno);
  Error error;
  if (fsync(fd) != 0) error = ErrnoText("fsync", path, errno);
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

Result<int> LockFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    return {-1, ErrnoText("open", folder, error), IsShortage(error)};
  }
  while (flock(fd, LOCK_EX) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    close(fd);
    return {-1, ErrnoText("lock", folder, error), IsShortage(error)};
  }
  return {fd};
}

void Unlock(int lock) {
  if (lock >= 0) close(lock);  // closing the last descriptor releases the lock
}

Error WriteFileDurably(const std::string& path, std::string_view bytes) {
  Result<std::string> target = ReplacementTarget(path);
  if (target.error) return target.error;
  std::string tmpPath;
  Result<int> fd = CreateTemporary(target.value, tmpPath);
  if (fd.error) return fd.error;
  Error error = FillTemporary(fd.value, tmpPath, target.value, bytes);
  if (close(fd.value) != 0 && !error) error = ErrnoText("close", tmpPath, errno);
  if (!error && rename(tmpPath.c_str(), target.value.c_str()) != 0) {
    error = ErrnoText("rename " + tmpPath, target.value, errno);
  }
  if (error) {
    unlink(tmpPath.c_str());
    return error;
  }
  // The file too, not only its folder: some file systems (FAT) write the
  // moved name with the file.
  if (Error synced = SyncPath(target.value, O_NOFOLLOW)) return synced;
  return SyncPath(FolderOf(target.value), O_DIRECTORY);
}

}  // namespace zemutils
