#include "fileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `bytes`, resuming after partial writes and interruptions.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Creates `tmpPath` afresh holding `bytes`, synced to storage, with the mode
// of the file it is about to replace when there is one.
Error WriteSyncedCopy(const std::string& tmpPath, const std::string& path, std::string_view bytes) {
  struct stat old;
  bool replacing = stat(path.c_str(), &old) == 0;
  unlink(tmpPath.c_str());  // a stale copy from an interrupted write
  int fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoText("open", tmpPath, errno);
  Error error;
  if (replacing && fchmod(fd, old.st_mode & 07777) != 0) {
    error = ErrnoText("chmod", tmpPath, errno);
  } else if (!WriteAll(fd, bytes)) {
    error = ErrnoText("write", tmpPath, errno);
  } else if (fsync(fd) != 0) {
    error = ErrnoText("fsync", tmpPath, errno);
  }
  if (close(fd) != 0 && !error) error = ErrnoText("close", tmpPath, errno);
  if (error) unlink(tmpPath.c_str());
  return error;
}

Error SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open", folder, errno);
  Error error;
  if (fsync(fd) != 0) error = ErrnoText("fsync", folder, errno);
  close(fd);
  return error;
}

}  // namespace

Error WriteFileDurably(const std::string& path, std::string_view bytes) {
  const std::string tmpPath = path + ".tmp";
  if (Error error = WriteSyncedCopy(tmpPath, path, bytes)) return error;
  if (rename(tmpPath.c_str(), path.c_str()) != 0) {
    Error error = ErrnoText("rename " + tmpPath, path, errno);
    unlink(tmpPath.c_str());
    return error;
  }
  return SyncFolder(FolderOf(path));
}

}  // namespace zemutils
