#include "errnoError.h"

#include <cerrno>
#include <cstring>

namespace zemutils {

std::string ErrnoText(std::string_view operation, std::string_view path, int error) {
  const char* reason = std::strerror(error);
  std::string text;
  text.reserve(operation.size() + path.size() + std::strlen(reason) + 3);
  text.append(operation).append(" ").append(path).append(": ").append(reason);
  return text;
}

namespace {

// The error numbers that are not passing, each with why. Everything not
// listed here may pass (kPassing): EINTR and EAGAIN, EIO and the flash
// errors EBADMSG and EUCLEAN, ETIMEDOUT and ESTALE of remote file systems,
// EBUSY, and whatever else a driver may return. Being wrong about a passing
// error costs a wait; being wrong about a lasting one costs a stored count.
struct ErrorClass {
  int error;
  ErrorKind kind;
  const char* why;
};
constexpr ErrorClass kErrorClasses[] = {
    // The process's own resources, not the file.
    {EMFILE, ErrorKind::kShortage, "the process's descriptors are used up"},
    {ENFILE, ErrorKind::kShortage, "the system's open files are used up"},
    {ENOMEM, ErrorKind::kShortage, "memory ran out, the kernel's or the process's"},
    {ENOBUFS, ErrorKind::kShortage, "the kernel's buffers ran out"},
    {ENOLCK, ErrorKind::kShortage, "the kernel's locks are used up"},
    // What the file or the path is: the same call gives the same answer until
    // someone changes it (open(2), read(2), stat(2), readlink(2)).
    {ENOENT, ErrorKind::kUnusable, "no such file: there is nothing to read"},
    {EACCES, ErrorKind::kUnusable, "its permissions refuse this process"},
    {EPERM, ErrorKind::kUnusable, "refused whatever the permissions (a seal, an attribute)"},
    {ELOOP, ErrorKind::kUnusable, "a loop of links, or a link where none is followed"},
    {EISDIR, ErrorKind::kUnusable, "a folder"},
    {ENOTDIR, ErrorKind::kUnusable, "a path component that is not a folder"},
    {ENAMETOOLONG, ErrorKind::kUnusable, "a path or link too long"},
    {ENXIO, ErrorKind::kUnusable, "a device or socket with nothing behind it"},
    {ENODEV, ErrorKind::kUnusable, "a device file with no driver"},
    {EINVAL, ErrorKind::kUnusable, "a file that cannot be read this way"},
    {EOVERFLOW, ErrorKind::kUnusable, "a size this process cannot represent"},
    {EFBIG, ErrorKind::kUnusable, "a file too big"},
    {EOPNOTSUPP, ErrorKind::kUnusable, "a file system that does not offer the call"},
    {EROFS, ErrorKind::kUnusable, "storage mounted read-only"},
    {ETXTBSY, ErrorKind::kUnusable, "a file that is being executed"},
    {EEXIST, ErrorKind::kUnusable, "a name already taken"},
    {EXDEV, ErrorKind::kUnusable, "names on two file systems"},
};

}  // namespace

ErrorKind KindOf(int error) {
  for (const ErrorClass& row : kErrorClasses) {
    if (row.error == error) return row.kind;
  }
  return ErrorKind::kPassing;
}

Error ErrnoError(std::string_view operation, std::string_view path, int error) {
  return {ErrnoText(operation, path, error), KindOf(error)};
}

}  // namespace zemutils
