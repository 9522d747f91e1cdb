#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

#include "zemutils/fileUtils.h"
#include "zemutils/notify.h"
#include "zemutils/room.h"

int32_t debugLevel = 1;

namespace {

// The most bytes putTimeStamp writes: a year of up to 11 characters.
constexpr size_t kTimeStampBytes = 2 + 11 + 5 * 3 + 2;

// What the console keeps between lines, for the life of the process (never
// reset as a whole).
struct Console {
  // Whether standard output is the journal's stream: looked at once, at
  // start; standard output stays what it was for the life of the process.
  const bool journal = zemutils::IsJournalStream(STDOUT_FILENO);

  // The last message written whole by writeLine, as given, and the line it
  // made: its escaped form at [headRoom, headRoom + escapedBytes), " ]\n"
  // after it, and in front of it room for the head (time stamp, tag, status
  // head) of the next line with that message, so that a message said again
  // is neither escaped nor copied again. Written by keepMessage when a line's
  // message is another, their room following what they hold (a line no
  // longer than the one before allocates nothing; after a long one the room
  // goes back with the first line that needs less than half of it); emptied,
  // memory and all, when that room cannot be had (headRoom 0: nothing kept).
  std::string message;
  std::string line;
  size_t headRoom = 0;
  size_t escapedBytes = 0;

  // A line cut short (a reader that took nothing for kWriteWait) is ended
  // before the next one, so that no line starts inside another: set by each
  // line's write.
  bool lineCut = false;

  // The zone file's last look, by lookAtZone. `file` and `tz` are read at
  // the first look (the environment of a running process does not change);
  // `last` is what the file was then (all zero while there was none), and
  // `utc` whether it was there as no regular file (the lines then in UTC).
  bool looked = false;
  std::string file;
  std::optional<std::string> tz;
  struct stat last {};
  bool utc = false;
};
Console console;

}  // namespace

std::string_view journalPrefix(LinePriority priority) {
  if (!console.journal) return {};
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

// Writes `text`, a literal, at `out`; returns the end of what it wrote. A
// copy of a known size, done in place.
template <size_t N>
char* putLiteral(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

// Writes `value`, 0 to 99, as two decimal digits at `out`; returns the end.
char* putTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// The file the C library reads for the zone (tzset(3)): where TZ is set, its
// name without a leading ':' ("Universal" for an empty TZ), under TZDIR (or
// /usr/share/zoneinfo) unless absolute; /etc/localtime where TZ is unset or
// ":" alone.
std::string zoneFile(const char* tz) {
  if (tz == nullptr) return "/etc/localtime";
  std::string_view name = *tz == '\0' ? "Universal" : tz;
  if (name[0] == ':') name.remove_prefix(1);
  if (name.empty()) return "/etc/localtime";
  if (name[0] == '/') return std::string(name);
  const char* folder = std::getenv("TZDIR");
  std::string path = folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo";
  return path.append("/").append(name);
}

// Makes the C library read the zone file again at the next tzset, whatever
// its own check says: it reads /etc/localtime again only when the file's
// device, inode or modification second changed, and a TZ-named file only
// when TZ changed, so a zone file rewritten in place with its time kept
// (cp -p) would go unseen. A zone that is no file (TZ=UTC0, for the one
// call) is what makes it forget the one it read.
void forgetZone() {
  setenv("TZ", "UTC0", 1);
  tzset();
  if (console.tz) {
    setenv("TZ", console.tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

// Looks at the zone file (zoneFile; one stat, through links) and has the C
// library read it again when it is not the one it was (device, inode, size,
// modification and change times). True while the file is there but is no
// regular file (a FIFO, a terminal, a device): the C library's open of it
// could block, so it is not asked to read it, and the lines are in UTC until
// a regular file (or none) is there again. tzset alone would do the stat, but
// copy the zone's name to the heap on every call.
bool lookAtZone() {
  if (!console.looked) {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) console.tz = tz;
    console.file = zoneFile(tz);
  }
  struct stat now;
  if (stat(console.file.c_str(), &now) != 0) now = {};
  const struct stat& last = console.last;
  if (console.looked && now.st_dev == last.st_dev && now.st_ino == last.st_ino &&
      now.st_mode == last.st_mode && now.st_size == last.st_size &&
      now.st_mtim.tv_sec == last.st_mtim.tv_sec && now.st_mtim.tv_nsec == last.st_mtim.tv_nsec &&
      now.st_ctim.tv_sec == last.st_ctim.tv_sec && now.st_ctim.tv_nsec == last.st_ctim.tv_nsec) {
    return console.utc;
  }
  console.utc = now.st_mode != 0 && !S_ISREG(now.st_mode);
  if (!console.utc) {
    if (console.looked) forgetZone();
    tzset();
  }
  console.last = now;
  console.looked = true;
  return console.utc;
}

// `when` as a calendar date and time of day in UTC, worked out here: the C
// library's own conversions first read the zone file, which lookAtZone found
// it must not.
std::tm utcTime(std::time_t when) {
  using namespace std::chrono;
  const sys_seconds moment{seconds(when)};
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(moment - day);
  std::tm utc{};
  utc.tm_year = static_cast<int>(date.year()) - 1900;
  utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  utc.tm_hour = static_cast<int>(time.hours().count());
  utc.tm_min = static_cast<int>(time.minutes().count());
  utc.tm_sec = static_cast<int>(time.seconds().count());
  return utc;
}

// Writes "[ YYYY-MM-DD hh:mm:ss ]" for the present moment in local time at
// `out` (in UTC while the zone file cannot be read: lookAtZone); returns the
// end of what it wrote.
char* putTimeStamp(char* out) {
  // A new zone shows from the next line on.
  const bool utc = lookAtZone();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (utc) {
    local = utcTime(now);
  } else if (localtime_r(&now, &local) == nullptr) {
    local = std::tm{};
  }
  // The fields of a broken-down time are in range (tm_sec up to 60, for a
  // leap second); a year is four digits from 0 to 9999, else as it is.
  out = putLiteral(out, "[ ");
  const int year = local.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    out = putTwoDigits(putTwoDigits(out, year / 100), year % 100);
  } else {
    out = std::to_chars(out, out + 12, year).ptr;
  }
  *out++ = '-';
  out = putTwoDigits(out, local.tm_mon + 1);
  *out++ = '-';
  out = putTwoDigits(out, local.tm_mday);
  *out++ = ' ';
  out = putTwoDigits(out, local.tm_hour);
  *out++ = ':';
  out = putTwoDigits(out, local.tm_min);
  *out++ = ':';
  out = putTwoDigits(out, local.tm_sec);
  return putLiteral(out, " ]");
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

// The room kept before a kept message for the heads of its lines: a status
// line's ("\n" of a cut line, "<6>", time stamp, tag, "counterStarts: " and
// 20 digits, ", ") with plenty to spare.
constexpr size_t kHeadRoom = 192;

// Keeps `message` and its escaped form (Console) with room for a head of
// `headBytes` before it, unless they are kept already. False, with nothing
// kept and the memory given back, when the room cannot be had.
bool keepMessage(std::string_view message, size_t headBytes) {
  if (console.headRoom >= headBytes && console.message == message) return true;
  const size_t escapedBytes = escapedSize(message);
  const size_t headRoom = std::max(kHeadRoom, headBytes);
  try {
    // Nothing is kept while the two are made.
    console.headRoom = 0;
    zemutils::FitRoom(console.line, headRoom + escapedBytes + 3);
    zemutils::AssignFitted(console.message, message);
  } catch (const std::bad_alloc&) {
    std::string().swap(console.line);
    std::string().swap(console.message);
    return false;
  }
  put(putEscaped(console.line.data() + headRoom, message), " ]\n");
  console.headRoom = headRoom;
  console.escapedBytes = escapedBytes;
  return true;
}

// Writes `bytes`, a part of a line (after others where `lineStarted`),
// however many writes it takes; false when it could not be written whole, the
// line then cut short (lineCut) where any of it went out. A console that
// fails or has no reader is not the service's concern.
bool writePart(std::string_view bytes, bool lineStarted) {
  size_t written = 0;
  if (zemutils::WriteAll(STDOUT_FILENO, bytes, &written) == 0) return true;
  if (lineStarted || written > 0) console.lineCut = true;
  return false;
}

// The line "head" + escaped `message` + `end`, built in a fixed buffer of
// kJournalLineBytes and written each time it is full: one write for a line
// that fits in it, several for a longer one. For lines that have no room of
// their own: the journal's (never longer than the buffer) and any line whose
// room cannot be had.
void writeInPieces(std::initializer_list<std::string_view> head, std::string_view message,
                   std::string_view end) {
  char buffer[kJournalLineBytes];
  size_t used = 0;
  bool started = false;  // a part of the line has gone out
  bool failed = false;
  auto flush = [&] {
    if (used == 0 || failed) return;
    failed = !writePart(std::string_view(buffer, used), started);
    started = true;
    used = 0;
  };
  auto add = [&](std::string_view text) {
    while (!text.empty() && !failed) {
      if (used == sizeof buffer) flush();
      const size_t take = std::min(text.size(), sizeof buffer - used);
      std::memcpy(buffer + used, text.data(), take);
      used += take;
      text.remove_prefix(take);
    }
  };
  for (std::string_view part : head) add(part);
  if (!failed && sizeof buffer - used >= escapedSize(message) + end.size()) {
    // The rest of the line fits: it goes out with the head, in one write.
    used = static_cast<size_t>(putEscaped(buffer + used, message) - buffer);
    message = {};
  }
  while (!message.empty() && !failed) {
    // As much as surely fits (4 bytes for each), never parting the two bytes
    // of a C1 control.
    if (sizeof buffer - used < 8) {
      flush();
      if (failed) break;
    }
    size_t take = std::min(message.size(), (sizeof buffer - used) / 4);
    if (take < message.size() && controlBytesAt(message, take - 1) == 2) --take;
    used = static_cast<size_t>(putEscaped(buffer + used, message.substr(0, take)) - buffer);
    message.remove_prefix(take);
  }
  add(end);
  flush();
  if (!failed) console.lineCut = false;
}

// Writes the console line of `head` followed by `message` (addLog's, with
// `head` written as it is).
void writeLine(std::string_view tag, std::string_view head, std::string_view message,
               LinePriority priority) {
  using namespace std::string_view_literals;
  const std::string_view prefix = journalPrefix(priority);
  const std::string_view ended = console.lineCut ? "\n"sv : std::string_view();
  char stampBuffer[kTimeStampBytes];
  const std::string_view stamp(stampBuffer,
                               static_cast<size_t>(putTimeStamp(stampBuffer) - stampBuffer));
  const size_t headBytes =
      ended.size() + prefix.size() + stamp.size() + 3 + tag.size() + 5 + head.size();
  // On the journal's stream a line of at most kJournalLineBytes is one
  // record, whatever it holds: a longer one has its message cut to fit, and
  // ends there, without its closing bracket. A message that cannot fit whole
  // is not kept: its line is made from at most that many bytes of it.
  const bool journal = !prefix.empty();
  const bool kept = !(journal && message.size() > kJournalLineBytes) &&
                    keepMessage(message, headBytes);
  if (journal && (!kept || headBytes + console.escapedBytes + 3 > kJournalLineBytes)) {
    auto room = [headBytes](size_t end) {
      return kJournalLineBytes > headBytes + end ? kJournalLineBytes - headBytes - end : 0;
    };
    const bool cut = fittingPrefix(message, room(3)) < message.size();
    if (cut) message = message.substr(0, fittingPrefix(message, room(1)));
    writeInPieces({ended, prefix, stamp, " [ "sv, tag, " ] [ "sv, head}, message,
                  cut ? "\n"sv : " ]\n"sv);
    return;
  }
  // Memory short for this line: written in pieces, once; the next line tries
  // again.
  if (!kept) {
    writeInPieces({ended, prefix, stamp, " [ "sv, tag, " ] [ "sv, head}, message, " ]\n"sv);
    return;
  }
  char* const end = console.line.data() + console.headRoom + console.escapedBytes + 3;
  char* const start = console.line.data() + console.headRoom - headBytes;
  char* at = put(start, ended);
  at = put(at, prefix);
  at = put(at, stamp);
  at = putLiteral(at, " [ ");
  at = put(at, tag);
  at = putLiteral(at, " ] [ ");
  put(at, head);
  // The whole line, however many writes it takes.
  if (writePart(std::string_view(start, static_cast<size_t>(end - start)), false)) {
    console.lineCut = false;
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
