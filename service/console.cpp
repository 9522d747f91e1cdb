#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>

#include "zemutils/fileUtils.h"
#include "zemutils/notify.h"
#include "zemutils/room.h"

int32_t debugLevel = 1;

std::string_view journalPrefix(LinePriority priority) {
  // Standard output stays what it was at start for the life of the process.
  static const bool journal = zemutils::IsJournalStream(STDOUT_FILENO);
  if (!journal) return {};
  switch (priority) {
    case LinePriority::kError:
      return "<3>";
    case LinePriority::kWaiting:
      return "<4>";
    case LinePriority::kInfo:
      break;
  }
  return "<6>";
}

namespace {

// Copies `text` to `out`; returns the end of what it wrote.
char* put(char* out, std::string_view text) {
  if (text.empty()) return out;  // an empty view may hold no pointer at all
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Writes `value` in decimal at `out`, zero-padded to `width` digits; returns
// the end of what it wrote (at most 12 bytes).
char* putPadded(char* out, int value, int width) {
  if (value < 0 || value >= (width == 2 ? 100 : 10000))
    return std::to_chars(out, out + 12, value).ptr;
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

// Makes the C library read the zone file again at the next tzset, whatever
// its own check says: it reads /etc/localtime again only when the file's
// device, inode or modification second changed, so a zone file rewritten in
// place with its time kept (cp -p) would go unseen. A zone that is no file
// (TZ=UTC0, for the one call) is what makes it forget the one it read.
void forgetZone() {
  setenv("TZ", "UTC0", 1);
  tzset();
  unsetenv("TZ");
}

// Looks at the configured zone again when it may have changed since it was
// last read: TZ is read once (the environment of a running process does not
// change), and without it /etc/localtime is looked at (one stat) and read
// again when the file there is not the one it was (device, inode, size,
// modification and change times; all zero while there is none). tzset alone
// would do the same stat, but copy the zone's name to the heap on every call.
void lookAtZone() {
  static const bool zoneFromEnvironment = std::getenv("TZ") != nullptr;
  static bool looked = false;
  static struct stat last;
  if (zoneFromEnvironment && looked) return;
  struct stat now;
  if (zoneFromEnvironment || stat("/etc/localtime", &now) != 0) now = {};
  if (looked && now.st_dev == last.st_dev && now.st_ino == last.st_ino &&
      now.st_size == last.st_size && now.st_mtim.tv_sec == last.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == last.st_mtim.tv_nsec && now.st_ctim.tv_sec == last.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == last.st_ctim.tv_nsec) {
    return;
  }
  if (looked) forgetZone();
  tzset();
  last = now;
  looked = true;
}

// The most bytes putTimeStamp writes.
constexpr size_t kTimeStampBytes = 2 + 6 * 12 + 5 + 2;

// Writes "[ YYYY-MM-DD hh:mm:ss ]" for the present moment in local time at
// `out`; returns the end of what it wrote.
char* putTimeStamp(char* out) {
  // A new zone shows from the next line on.
  lookAtZone();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) local = std::tm{};
  *out++ = '[';
  *out++ = ' ';
  out = putPadded(out, local.tm_year + 1900, 4);
  *out++ = '-';
  out = putPadded(out, local.tm_mon + 1, 2);
  *out++ = '-';
  out = putPadded(out, local.tm_mday, 2);
  *out++ = ' ';
  out = putPadded(out, local.tm_hour, 2);
  *out++ = ':';
  out = putPadded(out, local.tm_min, 2);
  *out++ = ':';
  out = putPadded(out, local.tm_sec, 2);
  *out++ = ' ';
  *out++ = ']';
  return out;
}

// How many bytes of the control character at `message[i]` are written as
// "\xhh", so that no text can end the line or reach the terminal raw: one
// for the C0 controls and DEL (0x00-0x1F, 0x7F), two for the C1 controls
// U+0080-U+009F, whose UTF-8 form is 0xC2 followed by 0x80-0x9F; 0 for any
// other byte.
size_t controlBytesAt(std::string_view message, size_t i) {
  unsigned char byte = static_cast<unsigned char>(message[i]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte == 0xc2 && i + 1 < message.size() &&
      (static_cast<unsigned char>(message[i + 1]) & 0xe0) == 0x80) {
    return 2;
  }
  return 0;
}

// The bytes putEscaped writes for `message`.
size_t escapedSize(std::string_view message) {
  size_t size = message.size();
  for (size_t i = 0; i < message.size(); ++i) {
    size_t control = controlBytesAt(message, i);
    size += 3 * control;
    if (control > 0) i += control - 1;
  }
  return size;
}

// Writes `message` at `out` with each byte of every control character
// (controlBytesAt) as "\xhh"; returns the end of what it wrote.
char* putEscaped(char* out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&out](unsigned char byte) {
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHex[byte >> 4];
    *out++ = kHex[byte & 0xf];
  };
  // Runs of plain bytes are copied whole.
  size_t plain = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    size_t control = controlBytesAt(message, i);
    if (control == 0) continue;
    out = put(out, message.substr(plain, i - plain));
    for (size_t k = 0; k < control; ++k) escape(static_cast<unsigned char>(message[i + k]));
    i += control - 1;
    plain = i + 1;
  }
  return put(out, message.substr(plain));
}

// The longest prefix of `message` whose escaped form (putEscaped) fits in
// `room` bytes, cut before a whole character: never inside an escape, nor
// inside a UTF-8 sequence (a run of more than three continuation bytes is no
// sequence, and is cut where it stands).
size_t fittingPrefix(std::string_view message, size_t room) {
  size_t used = 0;
  size_t boundary = 0;  // the start of the last character that begins one
  for (size_t i = 0; i < message.size(); ++i) {
    const size_t control = controlBytesAt(message, i);
    const size_t bytes = control > 0 ? 4 * control : 1;
    const bool continuation =
        control == 0 && (static_cast<unsigned char>(message[i]) & 0xc0) == 0x80;
    if (!continuation) boundary = i;
    if (used + bytes > room) return continuation && i - boundary <= 3 ? boundary : i;
    used += bytes;
    if (control > 0) i += control - 1;
  }
  return message.size();
}

// Writes the console line of `head` followed by `message` (addLog's, with
// `head` written as it is).
void writeLine(std::string_view tag, std::string_view head, std::string_view message,
               LinePriority priority) {
  using namespace std::string_view_literals;
  // Kept from line to line, so that a line no longer than the one before it
  // allocates nothing; its room follows the lines (FitRoom): after a long
  // one, it goes back with the first line that needs less than half of it.
  static std::string line;
  // A line cut short (a reader that took nothing for kWriteWait) is ended
  // before the next one, so that no line starts inside another.
  static bool lineCut = false;
  const std::string_view prefix = journalPrefix(priority);
  const size_t escaped = escapedSize(message);
  const size_t most =
      1 + prefix.size() + kTimeStampBytes + 3 + tag.size() + 5 + head.size() + escaped + 3;
  zemutils::FitRoom(line, most);
  char* const start = line.data();
  char* at = start;
  if (lineCut) *at++ = '\n';
  at = put(at, prefix);
  at = putTimeStamp(at);
  at = put(at, " [ "sv);
  at = put(at, tag);
  at = put(at, " ] [ "sv);
  at = put(at, head);
  // On the journal's stream a line of at most kJournalLineBytes is one
  // record, whatever it holds: a longer one has its message cut to fit, and
  // ends there, without its closing bracket.
  const size_t used = static_cast<size_t>(at - start);
  const bool cut = !prefix.empty() && used + escaped + 3 > kJournalLineBytes;
  if (cut) {
    const size_t room = kJournalLineBytes > used + 1 ? kJournalLineBytes - used - 1 : 0;
    message = message.substr(0, fittingPrefix(message, room));
  }
  at = putEscaped(at, message);
  at = put(at, cut ? "\n"sv : " ]\n"sv);
  const std::string_view whole(start, static_cast<size_t>(at - start));
  // The whole line, however many writes it takes; a console that fails or has
  // no reader is not the service's concern.
  size_t written = 0;
  if (zemutils::WriteAll(STDOUT_FILENO, whole, &written) == 0) {
    lineCut = false;
  } else if (written > 0) {
    lineCut = written < whole.size();
  }
}

}  // namespace

void addLog(std::string_view tag, std::string_view message, int32_t level, LinePriority priority) {
  if (level > debugLevel) return;
  writeLine(tag, {}, message, priority);
}

void addStatusLine(std::string_view head, std::string_view text) {
  constexpr int32_t level = 1;
  if (level > debugLevel) return;
  writeLine(appName, head, text, LinePriority::kInfo);
}

std::string escaped(std::string_view message) {
  std::string text(escapedSize(message), '\0');
  putEscaped(text.data(), message);
  return text;
}

void initMessage() {
  const std::string rule(33, '=');
  addLog(appName, rule, 1);
  addLog(appName, "App name: " + std::string(appName), 1);
  addLog(appName, "App version: " + std::string(appVersion), 1);
  addLog(appName, rule, 1);
}
