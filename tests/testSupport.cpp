/*
 * Gives the tests what they need around the code under test: files and folders on disk, child
 * processes with fewer rights or less memory, captured output, parsed console lines and a datagram
 * socket. Whatever cannot be undone in a process, such as a lowered hard limit or a dropped user,
 * is tried in a forked child whose exit status carries the answer back. Setup that fails mostly
 * throws, while a failed bind is kept for the test to look at. Stamps are written in the same form
 * the console parser accepts, so the two can be compared as text.
 */
#include "testSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testing_support {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tolvik-test.XXXXXX";
  // mkdtemp fills in the X's within the string itself, so the pattern becomes the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Folders a test made unreadable must be opened up again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The rights are added before the iterator steps on, which is when it opens the folder. Links
    // are left out because permissions() follows them and would change a target outside the
    // scratch folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushed here because a write that fails in the stream's destructor would go unnoticed.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets only the failbit of content, so the result is an empty string, distinct
  // from the nullopt of a file that cannot be opened.
  content << in.rdbuf();
  return content.str();
}

void EmptyFolder(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(entry.path());
  }
}

int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
}

bool AddressSpaceLimitHolds() {
#ifdef TOLVIK_SANITIZED
  return false;
#else
  pid_t child = fork();
  if (child == 0) {
    // The limit leaves 64 MiB to spare, so the 256 MiB allocation must fail where limits are
    // enforced.
    LimitAddressSpace(64 << 20);
    std::_Exit(std::malloc(size_t{256} << 20) == nullptr ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
#endif
}

void LimitAddressSpace(size_t spare) {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // Soft and hard limit both drop, so an unprivileged process cannot raise them again.
  rlimit limit{used + spare, used + spare};
  setrlimit(RLIMIT_AS, &limit);
}

std::string CaptureStdout(const std::function<void()>& action) {
  char name[] = "/tmp/tolvik-stdout.XXXXXX";
  int file = mkstemp(name);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the nameless file alive, and closing it frees the space.
  unlink(name);
  int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  action();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string content;
  char buffer[4096];
  ssize_t got;
  // Descriptor and stdout shared one file offset, which now stands behind the output.
  lseek(file, 0, SEEK_SET);
  while ((got = read(file, buffer, sizeof buffer)) > 0) content.append(buffer, got);
  close(file);
  return content;
}

bool AsUnprivilegedUser(const std::function<bool()>& check) {
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    // The group goes first, since after setuid the right to change it is gone. Status 2 tells a
    // failed drop from a check that returned false.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("child failed");
  return WEXITSTATUS(status) == 0;
}

std::optional<ConsoleLine> ParseConsoleLine(const std::string& line) {
  // By hand rather than by std::regex, whose matching recurses once per
  // character and overflows the stack on lines of a megabyte.
  constexpr std::string_view kOpen = "[ ", kBetween = " ] [ ", kClose = " ]";
  constexpr std::string_view kStampForm = "dddd-dd-dd dd:dd:dd";
  std::string_view rest = line;
  if (rest.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  if (rest.size() < kStampForm.size()) return std::nullopt;
  for (size_t i = 0; i < kStampForm.size(); ++i) {
    bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (kStampForm[i] == 'd' ? !digit : rest[i] != kStampForm[i]) return std::nullopt;
  }
  std::string_view stamp = rest.substr(0, kStampForm.size());
  rest.remove_prefix(kStampForm.size());
  if (rest.substr(0, kBetween.size()) != kBetween) return std::nullopt;
  rest.remove_prefix(kBetween.size());
  // The first separator ends the tag, so a message may hold separators itself: "addLog ] [ a ] [ b
  // ]" gives the tag "addLog" and the message "a ] [ b".
  size_t tagEnd = rest.find(kBetween);
  if (tagEnd == std::string_view::npos) return std::nullopt;
  std::string_view tag = rest.substr(0, tagEnd);
  rest.remove_prefix(tagEnd + kBetween.size());
  if (rest.size() < kClose.size() || rest.substr(rest.size() - kClose.size()) != kClose) {
    return std::nullopt;
  }
  std::string_view message = rest.substr(0, rest.size() - kClose.size());
  return ConsoleLine{std::string(stamp), std::string(tag), std::string(message)};
}

long long Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec);
}

std::string Stamp(long long when, Zone zone) {
  std::time_t time = static_cast<std::time_t>(when);
  std::tm parts{};
  if (zone == Zone::kLocal) {
    localtime_r(&time, &parts);
  } else {
    gmtime_r(&time, &parts);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

DatagramReceiver::DatagramReceiver(const std::string& name) {
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t size = std::min(name.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.data(), size);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  // A leading '@' means an abstract name, where each byte counts: "@abc" binds 4 bytes, the first
  // a NUL. A path such as "/tmp/s" counts its terminator too, 7 bytes.
  if (!name.empty() && name[0] == '@') {
    address.sun_path[0] = '\0';
  } else if (size < sizeof address.sun_path) {
    ++length;
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) bindError = errno;
}

DatagramReceiver::~DatagramReceiver() {
  if (fd >= 0) close(fd);
}

const std::vector<std::string>& DatagramReceiver::Receive() {
  char buffer[4096];
  // An empty datagram returns 0 and is still a message; only -1, as when the non-blocking socket
  // has nothing left, ends the loop. Messages from earlier calls stay in the list.
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) >= 0;) {
    messages.emplace_back(buffer, static_cast<size_t>(got));
  }
  return messages;
}

}  // namespace testing_support
