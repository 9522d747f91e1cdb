// File-system helpers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "result.h"

namespace zemutils {

// False only when `path` does not exist (ENOENT, which includes a dangling
// symbolic link or a missing parent folder). True when it exists and also when
// its status cannot be queried for any other reason (permission denied, a path
// component that is not a folder): the caller then finds out by using it.
bool FileExists(const std::string& path);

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

// How long WriteAll waits, in all, for a descriptor that does not block to
// take more.
inline constexpr std::chrono::seconds kWriteWait{5};

// Writes all of `bytes` to `fd`, resuming after short or interrupted writes,
// and waiting (poll) while a descriptor that does not block is full. 0, or
// the error number of the write that failed: EAGAIN when it stayed full for
// kWriteWait. `*written` (if given) is what was written either way.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

// Takes an exclusive advisory lock (flock) on the folder `folder`. When
// another process holds it, calls `beforeWaiting` (if given) once, then waits
// for it. The value is the descriptor that holds the lock, to be passed to
// Unlock; with an error (ErrnoError of the open or the lock) it is -1.
[[nodiscard]] Result<int> LockFolder(const std::string& folder, void (*beforeWaiting)() = nullptr);

// Releases a lock taken by LockFolder; -1 is ignored.
void Unlock(int lock);

// What WriteFileDurably did.
struct [[nodiscard]] Written {
  // Absent once the new content is in place and durable.
  Error error;
  // Set once the new content has taken the old one's place (the rename), even
  // when a sync after it failed: the new content may then be read already,
  // though it may not survive a power cut.
  bool replaced = false;
};

// Replaces the whole content of `path` with `bytes` so that, whatever moment
// power is lost, the file holds either its old or its new content. The caller
// keeps other writers of the same file out (LockFolder on its folder).
//
// A symbolic link at `path` is followed (up to 40 links) to its final target,
// which is written when it is a regular file or does not exist yet; a link to
// anything else (a folder, a device, a FIFO) is itself replaced. A link that
// cannot be followed (a loop, a failed lstat or readlink) is a failed write.
// The bytes go to a temporary file in the target's folder (`target` + ".tmp",
// or a unique name beside it when that one cannot be removed), are synced,
// renamed over the target, and the file (through the descriptor that wrote
// it) and its folder are synced; a folder this process may not open (EACCES)
// is synced with its whole file system.
//
// A new file gets mode 0644 (less the umask). An existing one is replaced only
// if this process may open it for writing; the new file keeps its permission
// bits (never set-user-id, set-group-id or sticky: a counter needs none, and
// a confined process may not set them) and, where this process may give them
// (CAP_CHOWN, and ids mapped in its user namespace), its owner and group;
// where it may not, the new file is this process's own.
//
// On failure the error names the step that failed (ErrnoError); before the
// rename the target keeps its old content, and no temporary file of this
// call is left behind.
Written WriteFileDurably(const std::string& path, std::string_view bytes);

}  // namespace zemutils
