// The console log: every line the service writes to standard output, and
// the level below which lines are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view appName = "tolvik";
inline constexpr std::string_view appVersion = TOLVIK_VERSION;

extern int32_t debugLevel;  // 1 at start; lines above this level are not written

// How grave a console line is, as a syslog priority: kError for the store's
// "writeJSONErr:" and "readJSONErr:" lines, kWaiting for its "Waiting for ..."
// lines, kInfo for every other line (the banner and status lines among them).
enum class LinePriority { kError = 3, kWaiting = 4, kInfo = 6 };

// The most bytes of a line written to the journal's stream, its priority
// prefix and line feed included, so that journald (which cuts a line at its
// LineMax, 48 KiB by default, and reads a priority at the start of each piece)
// takes every line as one record of the priority given here.
inline constexpr size_t kJournalLineBytes = 4096;

// "<3>", "<4>" or "<6>" for `priority` when standard output is the journal's
// stream (JOURNAL_STREAM names it), which takes the prefix for the line's
// priority and strips it; empty everywhere else.
std::string_view journalPrefix(LinePriority priority);

// Writes "[ YYYY-MM-DD hh:mm:ss ] [ tag ] [ message ]\n" (local time, in the
// zone configured at that moment; UTC while the zone file is there but is no
// regular file, which is then never read) to standard output, unless `level`
// is above `debugLevel`. In the message every control byte (0x00-0x1F, 0x7F)
// is written as "\xhh" (a line feed as "\x0a"), and so is each of the two
// UTF-8 bytes of a C1 control U+0080-U+009F (CSI, U+009B, as "\xc2\x9b");
// other bytes go as they are. The line is written whole from one buffer,
// resuming after short or interrupted writes; a failed write is ignored. A
// message said again, as the status text is, is not escaped again. Where the
// line's room cannot be had (std::bad_alloc), it is written all the same, in
// pieces of at most kJournalLineBytes from a fixed buffer, and the next line
// tries again: no shortage ends the process. Where standard output is the
// journal's stream, the line begins with `priority` (journalPrefix) and is at
// most kJournalLineBytes long, always one write: a longer message is cut
// before a character (never inside an escape or a UTF-8 sequence) and the
// line ends there.
void addLog(std::string_view tag, std::string_view message, int32_t level,
            LinePriority priority = LinePriority::kInfo);

// The status line: as addLog(appName, head + text, 1), without joining the
// two first. `head` is this program's own printable ASCII, written as it is.
void addStatusLine(std::string_view head, std::string_view text);

// `message` as a console line writes it: every control character as "\xhh".
std::string escaped(std::string_view message);

// The start banner: a rule, the name, the version and a rule, tagged appName.
void initMessage();
