// Helpers shared by the tests: scratch folders, whole-file I/O, console
// capture and parsing, and checks that need an unprivileged user.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// TOLVIK_SANITIZED is defined in builds with AddressSanitizer, whose
// allocator and address space are not the C library's.
#if defined(__SANITIZE_ADDRESS__)
#define TOLVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVIK_SANITIZED 1
#endif
#endif

namespace testing_support {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

void WriteFile(const std::string& path, const std::string& content);
// The whole content, or nullopt when the file cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
// Removes everything inside `folder`, keeping the folder itself.
void EmptyFolder(const std::string& folder);

// The number of file descriptors this process has open.
int OpenDescriptorCount();

// Whether a limit on the address space (LimitAddressSpace) holds here: not
// under the sanitizers, which reserve more address space than any limit
// leaves, nor under qemu-user, which maps the guest's memory itself.
bool AddressSpaceLimitHolds();
// Limits this process's address space to what it maps now plus `spare` bytes.
void LimitAddressSpace(size_t spare);

// Everything `action` writes to standard output (file descriptor 1).
std::string CaptureStdout(const std::function<void()>& action);

// Runs `check` in a child process as the user nobody (when this process is
// root; as itself otherwise) and returns its answer.
bool AsUnprivilegedUser(const std::function<bool()>& check);

// A datagram socket bound to `name` (a path, or '@' and a name in the
// abstract namespace of the calling thread's network namespace), as a service
// manager's notification socket; closed on destruction.
struct DatagramReceiver {
  explicit DatagramReceiver(const std::string& name);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;
  // Takes every datagram waiting, each whole, and adds it to `messages`.
  const std::vector<std::string>& Receive();
  int fd = -1;
  int bindError = 0;  // the error number of a failed bind, else 0
  std::vector<std::string> messages;
};

// One console line taken apart: "[ <stamp> ] [ <tag> ] [ <message> ]".
struct ConsoleLine {
  std::string stamp;  // "YYYY-MM-DD hh:mm:ss"
  std::string tag;
  std::string message;
};
// nullopt unless `line` (without its line feed) has exactly that form.
std::optional<ConsoleLine> ParseConsoleLine(const std::string& line);

// The wall clock's seconds as the service under test reads them (the fast
// clock's time() reads CLOCK_REALTIME), not from time(), whose coarser clock
// may still show the second before.
long long Now();

// "YYYY-MM-DD hh:mm:ss" for `when`, in the local time zone or in UTC.
enum class Zone { kLocal, kUtc };
std::string Stamp(long long when, Zone zone = Zone::kLocal);

}  // namespace testing_support
