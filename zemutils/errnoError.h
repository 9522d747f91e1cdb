// Error numbers as errors: their text, naming the call and the path, and
// their kind.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace zemutils {

// The platform's description of the error number `error` (captured at the
// failing call), naming the operation and the path:
// "open /a/b: No such file or directory".
std::string ErrnoText(std::string_view operation, std::string_view path, int error);

// The kind of failure the error number `error` means: kShortage for the
// process's own resources (EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOLCK);
// kUnusable for what the file or path is (ENOENT, EACCES, EPERM, ELOOP,
// EISDIR, ENOTDIR, ENAMETOOLONG, ENXIO, ENODEV, EINVAL, ...); kPassing for
// every other number, listed or not (EINTR, EAGAIN, EIO, EBADMSG, ESTALE...).
ErrorKind KindOf(int error);

// ErrnoText(operation, path, error), of the kind KindOf(error).
Error ErrnoError(std::string_view operation, std::string_view path, int error);

}  // namespace zemutils
