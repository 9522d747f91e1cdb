// File-system helpers.
#pragma once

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

// True for the error numbers that mean the process ran short of its own
// resources (descriptors, memory, locks) rather than that a file is at fault:
// EMFILE, ENFILE, ENOMEM, ENOLCK.
bool IsShortage(int error);

// Writes all of `bytes` to `fd`, resuming after short or interrupted writes.
// 0, or the error number of the write that failed.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes);

// Takes an exclusive advisory lock (flock) on the folder `folder`, waiting
// while another process holds it. The value is the descriptor that holds the
// lock, to be passed to Unlock; with an error (ErrnoText of the open or the
// lock, and `shortage` set as IsShortage says) it is -1.
[[nodiscard]] Result<int> LockFolder(const std::string& folder);

// Releases a lock taken by LockFolder; -1 is ignored.
void Unlock(int lock);

// Replaces the whole content of `path` with `bytes` so that, whatever moment
// power is lost, the file holds either its old or its new content. The caller
// keeps other writers of the same file out (LockFolder on its folder).
//
// A symbolic link at `path` is followed (up to 40 links) to its final target,
// which is written when it is a regular file or does not exist yet; a link to
// anything else (a folder, a device, a FIFO) is itself replaced. The bytes go
// to a temporary file in the target's folder (`target` + ".tmp", or a unique
// name beside it when that one cannot be removed), are synced, renamed over the
// target, and the target and its folder are synced. A new file gets mode 0644
// (less the umask); an existing one keeps its mode, and is replaced only if
// this process may open it for writing.
//
// On failure the error names the step that failed (ErrnoText), the target
// keeps its old content, and no temporary file of this call is left behind.
[[nodiscard]] Error WriteFileDurably(const std::string& path, std::string_view bytes);

}  // namespace zemutils
