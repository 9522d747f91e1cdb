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

// Replaces the whole content of `path` with `bytes` so that, whatever moment
// power is lost, the file holds either its old or its new content: the bytes
// go to `path` + ".tmp" in the same folder, are synced, renamed over `path`,
// and the folder is synced. A new file gets mode 0644 (less the umask); an
// existing one keeps its mode. On failure the error names the step that
// failed (ErrnoText), and a temporary file left behind is harmless.
[[nodiscard]] Error WriteFileDurably(const std::string& path, std::string_view bytes);

}  // namespace zemutils
