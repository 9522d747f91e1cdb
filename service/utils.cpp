#include "utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "serviceManager.h"
#include "zemutils/fileUtils.h"
#include "zemutils/rootMember.h"
#include "zemutils/zemUtils.h"

int64_t counterStarts = 0;
int32_t debugLevel = 1;
std::string data;

// ---- Console log ----------------------------------------------------------

namespace {

// Copies `text` to `out`; returns the end of what it wrote.
char* put(char* out, std::string_view text) {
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

// Looks at the configured zone again when it may have changed since it was
// last read: TZ is read once (the environment of a running process does not
// change), and without it /etc/localtime is looked at (one stat) and tzset
// called when the file there is not the one it was (device, inode, size,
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

// A line kept longer than this is given back once written.
constexpr size_t kKeptLineBytes = 64 * 1024;

// Writes the console line of `head` followed by `message` (addLog's, with
// `head` written as it is).
void writeLine(std::string_view tag, std::string_view head, std::string_view message,
               LinePriority priority) {
  using namespace std::string_view_literals;
  // Kept from line to line, so that a line no longer than those before it
  // allocates nothing.
  static std::string line;
  // A line cut short (a reader that took nothing for kWriteWait) is ended
  // before the next one, so that no line starts inside another.
  static bool lineCut = false;
  const std::string_view prefix = journalPrefix(priority);
  const size_t most = 1 + prefix.size() + kTimeStampBytes + 3 + tag.size() + 5 + head.size() +
                      escapedSize(message) + 3;
  if (line.size() < most) line.resize(most);
  char* at = line.data();
  if (lineCut) *at++ = '\n';
  at = put(at, prefix);
  at = putTimeStamp(at);
  at = put(at, " [ "sv);
  at = put(at, tag);
  at = put(at, " ] [ "sv);
  at = put(at, head);
  at = putEscaped(at, message);
  at = put(at, " ]\n"sv);
  const std::string_view whole(line.data(), static_cast<size_t>(at - line.data()));
  // The whole line, however many writes it takes; a console that fails or has
  // no reader is not the service's concern.
  size_t written = 0;
  if (zemutils::WriteAll(STDOUT_FILENO, whole, &written) == 0) {
    lineCut = false;
  } else if (written > 0) {
    lineCut = written < whole.size();
  }
  if (line.size() > kKeptLineBytes) std::string().swap(line);
}

}  // namespace

void addLog(std::string_view tag, std::string_view message, int32_t level, LinePriority priority) {
  if (priority != LinePriority::kInfo) notifyStatus(message);
  if (level > debugLevel) return;
  writeLine(tag, {}, message, priority);
}

void addStatusLine(std::string_view head, std::string_view text) {
  constexpr int32_t level = 1;
  if (level > debugLevel) return;
  writeLine(appName, head, text, LinePriority::kInfo);
}

void initMessage() {
  const std::string rule(33, '=');
  addLog(appName, rule, 1);
  addLog(appName, "App name: " + std::string(appName), 1);
  addLog(appName, "App version: " + std::string(appVersion), 1);
  addLog(appName, rule, 1);
}

void sleepFor(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

// ---- Lookups --------------------------------------------------------------

namespace {

// "No <key> <fileKind> config key found".
Error noMember(std::string_view key, std::string_view fileKind) {
  return "No " + std::string(key) + " " + std::string(fileKind) + " config key found";
}

// The member `key` of a freshly loaded file, or the load's error, or
// noMember.
Result<JsonValue> lookupMember(Result<JsonDocument> loaded, const std::string& key,
                               std::string_view fileKind) {
  if (loaded.error) return {JsonValue(), std::move(loaded.error)};
  if (std::optional<JsonValue> member = zemutils::TakeRootMember(std::move(loaded.value), key)) {
    return {std::move(*member), std::nullopt};
  }
  return {JsonValue(), noMember(key, fileKind)};
}

// Chains a lookup and a conversion: the first error wins, with `fallback`.
template <typename T, typename Value>
Result<T> convertLookup(Result<Value> found, Result<T> (*convert)(const Value&), T fallback) {
  if (found.error) return {std::move(fallback), std::move(found.error)};
  return convert(found.value);
}

// The conversions, for a value of either kind (JsonValue, JsonMember).
template <typename Int, typename Value>
Result<Int> interfaceToInteger(const Value& value);
template <typename Value>
Result<std::string_view> interfaceToText(const Value& value);

Result<std::string> copied(Result<std::string_view> text) {
  return {std::string(text.value), std::move(text.error)};
}

}  // namespace

Result<JsonDocument> ParseJSON(const std::string& path) { return zemutils::ParseJSON(path); }

Result<JsonValue> GetAppConfig(const std::string& key) {
  return lookupMember(ParseJSON(appConfigPath), key, "app");
}

Result<JsonMember> appConfigMember(std::string_view key) {
  Result<JsonMember> found = zemutils::ReadRootMemberOf(appConfigPath, key);
  if (!found.error && found.value.GetType() == JsonMember::Type::kMissing) {
    found.error = noMember(key, "app");
  }
  return found;
}

Result<int32_t> getIntAppConfig(std::string_view key) {
  Result<JsonMember> found = appConfigMember(key);
  if (found.error) return {-1, std::move(found.error)};
  return interfaceToInteger<int32_t>(found.value);
}

Result<std::string> getStringAppConfig(std::string_view key) {
  return copied(getTextAppConfig(key));
}

Result<std::string_view> getTextAppConfig(std::string_view key) {
  Result<JsonMember> found = appConfigMember(key);
  if (found.error) return {{}, std::move(found.error)};
  return interfaceToText(found.value);
}

Result<JsonValue> getCounterConfig(const std::string& key) {
  return lookupMember(zemutils::ParseJSON(counterFilePath), key, "zem");
}

// ---- Conversions ----------------------------------------------------------

namespace {

// A JSON number truncated toward zero and saturated to the range of Int.
template <typename Int, typename Value>
Int truncateToRange(const Value& number) {
  constexpr Int lowest = std::numeric_limits<Int>::min();
  constexpr Int highest = std::numeric_limits<Int>::max();
  if (std::optional<int64_t> whole = number.AsInt64()) {
    return static_cast<Int>(std::clamp<int64_t>(*whole, lowest, highest));
  }
  if (number.AsUint64()) return highest;  // a whole number above the 64-bit signed range
  double real = number.AsDouble();
  if (std::isnan(real)) return 0;
  // -2^k and 2^k are exact doubles; everything strictly between them truncates into range.
  if (real <= static_cast<double>(lowest)) return lowest;
  if (real >= -static_cast<double>(lowest)) return highest;
  return static_cast<Int>(real);
}

template <typename Int, typename Value>
Result<Int> interfaceToInteger(const Value& value) {
  if (value.IsNull()) return {-1, "nil interface"};
  if (!value.IsNumber()) return {-1, "not a float64/int interface"};
  return {truncateToRange<Int>(value), std::nullopt};
}

template <typename Value>
Result<std::string_view> interfaceToText(const Value& value) {
  if (value.IsNull()) return {{}, "nil interface"};
  if (!value.IsString()) return {{}, "not a string interface"};
  return {value.AsString(), std::nullopt};
}

}  // namespace

Result<int32_t> InterfaceToInt(const JsonValue& value) {
  return interfaceToInteger<int32_t>(value);
}

Result<int64_t> InterfaceToInt64(const JsonValue& value) {
  return interfaceToInteger<int64_t>(value);
}

Result<std::string> InterfaceToString(const JsonValue& value) {
  return copied(interfaceToText(value));
}

// ---- Start-counter file ---------------------------------------------------

namespace {

// Reads of a counter file, in all, that may fail for a passing error before
// it is taken for unusable: five waits of retryDelay, longer than the
// kernel's default lease-break-time (45 s), after which a lease holder that
// does not answer has lost its lease.
constexpr int kReadsOnPassingError = 6;

// Sets counterStarts from the counter file, which exists. While the file
// cannot be used it stores 0 and reads it again after retryDelay; any other
// failed read is logged and read again without storing anything.
void loadStoredCount() {
  addLog(counterLogTag, "Getting stored values", 1);
  int passingFailures = 0;
  for (;;) {
    Result<int64_t> stored = getCountersValues();
    if (!stored.error) return;
    bool passing =
        stored.error.kind == ErrorKind::kShortage ||
        (stored.error.kind == ErrorKind::kPassing && ++passingFailures < kReadsOnPassingError);
    if (passing) {
      addLog(counterLogTag, "readJSONErr:" + *stored.error, 1, LinePriority::kError);
    } else {
      initialCounterValue();
      storeCountersValues();
      passingFailures = 0;
    }
    sleepFor(retryDelay);
  }
}

// One attempt to write counterStarts to the counter file; a failure is logged
// as "writeJSONErr:" + its text.
zemutils::Written writeCountersValues() {
  JsonDocument document = zemutils::NewObjectDocument();
  zemutils::SetRootMember(document, "counterStarts", counterStarts);
  zemutils::Written written =
      zemutils::WriteFileDurably(counterFilePath, zemutils::JsonText(document.root));
  if (written.error) {
    addLog(counterLogTag, "writeJSONErr:" + *written.error, 1, LinePriority::kError);
  }
  return written;
}

// The counter's folder as device and inode, to tell a folder mounted over it
// later; nothing when it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> counterFolderIdentity() {
  struct stat status;
  if (stat(counterFolderPath.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

// The lock on the counter's folder, or none where the folder cannot be locked
// (missing, not readable): the count then goes on without it, and the store
// shows what is wrong. Says so when another process holds it.
zemutils::FolderLock lockCounterFolder() {
  auto waiting = [] {
    addLog(counterLogTag, "Waiting for the lock on " + counterFolderPath, 1,
           LinePriority::kWaiting);
  };
  return zemutils::LockFolder(counterFolderPath, waiting).value;
}

}  // namespace

bool initialCounterPersistHandle() {
  if (!zemutils::FileExists(counterFilePath)) {
    addLog(counterLogTag, "Initializing counter values", 1);
    initialCounterValue();
    return true;
  }
  loadStoredCount();
  return false;
}

Result<int64_t> getCountersValues() {
  Result<int64_t> stored =
      convertLookup<int64_t>(getCounterConfig("counterStarts"), InterfaceToInt64, 0);
  if (!stored.error) counterStarts = stored.value;
  return stored;
}

void initialCounterValue() { counterStarts = 0; }

int64_t countedOnce(int64_t count) {
  return count < std::numeric_limits<int64_t>::max() ? count + 1 : count;
}

void storeCountersValues() {
  while (writeCountersValues().error) sleepFor(retryDelay);
}

void countThisStart() {
  zemutils::FolderLock lock;  // held until the new count is stored
  bool loaded = false;
  bool fromNoFile = false;  // the count in memory started from no counter file
  for (;;) {
    if (!lock.IsHeld()) lock = lockCounterFolder();
    // A counter file that appears while counting from none (storage mounted
    // late) holds the count to go on from.
    if (!loaded || (fromNoFile && zemutils::FileExists(counterFilePath))) {
      fromNoFile = initialCounterPersistHandle();
      counterStarts = countedOnce(counterStarts);
      loaded = true;
    }
    auto folder = counterFolderIdentity();
    zemutils::Written written = writeCountersValues();
    if (!written.error) break;
    sleepFor(retryDelay);
    // Once the new count has replaced the file, this start is counted: what
    // is there is this process's own, unless the folder itself has changed.
    auto now = counterFolderIdentity();
    if (written.replaced && !(folder && now && *folder != *now)) fromNoFile = false;
  }
}
