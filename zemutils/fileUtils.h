// File-system helpers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "errnoError.h"
#include "fd.h"
#include "result.h"

namespace zemutils {

// False only when `path` does not exist (ENOENT, which includes a dangling
// symbolic link or a missing parent folder). True when it exists and also when
// its status cannot be queried for any other reason (permission denied, a path
// component that is not a folder): the caller then finds out by using it.
bool FileExists(const std::string& path);

// How long WriteAll waits, in all, for a descriptor that does not block to
// take more.
inline constexpr std::chrono::seconds kWriteWait{5};

// Writes all of `bytes` to `fd`, resuming after short or interrupted writes
// and waiting up to kWriteWait while a descriptor that does not block is full.
// 0, or the error number of the failed write (EAGAIN when it stayed full);
// `*written` (if given) is what was written either way.
// A bare error number, not an Error: the console writes through it every
// cycle, and a failing console must not cost a text on the heap each time.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

// An exclusive lock on a folder, held until the object is destroyed or
// Release is called; a default or moved-from one holds nothing.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(Fd folder) : folder_(std::move(folder)) {}
  bool IsHeld() const { return folder_.IsOpen(); }
  void Release() { folder_ = Fd(); }

 private:
  Fd folder_;  // the lock lasts as long as the open folder
};

// Takes an exclusive advisory lock (flock) on `folder`. When another process
// holds it, calls `beforeWaiting` (if given) once, then waits for it. Errors:
// ErrnoError of the open or the lock, with no lock.
[[nodiscard]] Result<FolderLock> LockFolder(const std::string& folder,
                                            void (*beforeWaiting)() = nullptr);

// What WriteFileDurably did. Not a Result: `replaced` is true beside an
// error when the new content is in place but a sync after it failed.
struct [[nodiscard]] Written {
  // Absent once the new content is in place and durable.
  Error error;
  // Set once the new content has taken the old one's place (the rename): it
  // may then be read already, though it may not survive a power cut.
  bool replaced = false;
};

// Replaces the whole content of `path` with `bytes` so that, whatever moment
// power is lost, the file holds either its old or its new content. A link at
// `path` is written through to the regular file it leads to. The caller keeps
// other writers of the file out (LockFolder on its folder). On failure the
// error names the step that failed; before the rename the file keeps its old
// content and no temporary file of this call is left behind.
Written WriteFileDurably(const std::string& path, std::string_view bytes);

}  // namespace zemutils
