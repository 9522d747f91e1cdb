#include "utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "serviceManager.h"
#include "zemutils/fileUtils.h"
#include "zemutils/rootMember.h"
#include "zemutils/zemUtils.h"

int64_t counterStarts = 0;
std::string data;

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
// does not answer has lost its lease. With the reset's wait, six waits: the
// unit's TimeoutStartSec covers them twice over (this start's and a lock
// holder's), so that no start is ended within them.
constexpr int kReadsOnPassingError = 6;

// One of the store's lines that say what failed or what it waits for: told
// to the service manager as the service's status, whatever debugLevel, and
// written as addLog does.
void storeLine(const std::string& message, LinePriority priority) {
  notifyStatus(message);
  addLog(counterLogTag, message, 1, priority);
}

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
      storeLine("readJSONErr:" + *stored.error, LinePriority::kError);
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
    storeLine("writeJSONErr:" + *written.error, LinePriority::kError);
  }
  return written;
}

// The counter's folder as device and inode, to tell a folder mounted over it
// later; all zero when it cannot be looked at.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
  explicit operator bool() const { return *this != FolderIdentity{}; }
};
FolderIdentity counterFolderIdentity() {
  struct stat status;
  if (stat(counterFolderPath.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

// The lock on the counter's folder, or none where the folder cannot be locked
// (missing, not readable): the count then goes on without it, and the store
// shows what is wrong. Says so when another process holds it.
zemutils::FolderLock lockCounterFolder() {
  auto waiting = [] {
    storeLine("Waiting for the lock on " + counterFolderPath, LinePriority::kWaiting);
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
  FolderIdentity base;        // the folder the count in memory stands on
  bool fromNoFile = false;    // it held no counter file then
  FolderIdentity replacedIn;  // where this start's count has replaced the file
  bool load = true;
  for (;;) {
    if (!lock.IsHeld()) lock = lockCounterFolder();
    if (load) {
      base = counterFolderIdentity();
      fromNoFile = initialCounterPersistHandle();
      counterStarts = countedOnce(counterStarts);
    }
    const FolderIdentity folder = counterFolderIdentity();
    zemutils::Written written = writeCountersValues();
    if (!written.error) break;
    if (written.replaced && folder) replacedIn = folder;
    sleepFor(retryDelay);
    const FolderIdentity now = counterFolderIdentity();
    if (now != base) {
      // Another folder (storage mounted late): its lock, and nothing in it
      // that this start stands on yet.
      lock.Release();
      base = now;
      fromNoFile = true;
    }
    // A counter file that appears where the count stood on none holds the
    // count to go on from, unless it is this start's own.
    load =
        fromNoFile && !(replacedIn && now == replacedIn) && zemutils::FileExists(counterFilePath);
  }
}
