#include "utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "serviceManager.h"
#include "settingsCache.h"
#include "zemutils/fileUtils.h"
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
template <typename T, typename Value, typename Convert>
Result<T> convertLookup(Result<Value> found, Convert convert, T fallback) {
  if (found.error) return {std::move(fallback), std::move(found.error)};
  return convert(found.value);
}

}  // namespace

Result<JsonView> ParseJSON(const std::string& path) { return parsedSettings(path); }

Result<JsonView> GetAppConfig(std::string_view key) {
  Result<JsonView> found = ParseJSON(appConfigPath);  // returned in place
  if (found.error) return found;
  found.value = zemutils::MemberOf(found.value, key);
  if (!found.value.Exists()) found.error = noMember(key, "app");
  return found;
}

Result<int32_t> getIntAppConfig(std::string_view key) {
  return convertLookup<int32_t>(GetAppConfig(key), InterfaceToInt, -1);
}

Result<std::string_view> getStringAppConfig(std::string_view key) {
  return convertLookup<std::string_view>(GetAppConfig(key), InterfaceToString, {});
}

Result<JsonValue> getCounterConfig(const std::string& key) {
  return lookupMember(zemutils::ParseJSON(counterFilePath), key, "zem");
}

// ---- Conversions ----------------------------------------------------------

namespace {

// A JSON number truncated toward zero and saturated to the range of Int.
template <typename Int>
Int truncateToRange(JsonView number) {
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

template <typename Int>
Result<Int> interfaceToInteger(JsonView value) {
  if (value.IsNull()) return {-1, "nil interface"};
  if (!value.IsNumber()) return {-1, "not a float64/int interface"};
  return {truncateToRange<Int>(value), std::nullopt};
}

}  // namespace

Result<int32_t> InterfaceToInt(JsonView value) { return interfaceToInteger<int32_t>(value); }

Result<int64_t> InterfaceToInt64(JsonView value) { return interfaceToInteger<int64_t>(value); }

Result<std::string_view> InterfaceToString(JsonView value) {
  if (value.IsNull()) return {{}, "nil interface"};
  if (!value.IsString()) return {{}, "not a string interface"};
  return {value.AsString(), std::nullopt};
}

// ---- Start-counter file ---------------------------------------------------

namespace {

// Reads of a counter file, in a row, that may fail for a passing error before
// it is taken for unusable: five waits of retryDelay, longer than the
// kernel's default lease-break-time (45 s), after which a lease holder that
// does not answer has lost its lease. With the reset's wait, six waits: the
// unit's TimeoutStartSec covers them twice over (this start's and a lock
// holder's), so that no start is ended within them.
constexpr int kReadsOnPassingError = 6;

// One of the store's lines that say what failed or what it waits for: told
// to the service manager as the service's status, whatever debugLevel, and
// written as addLog does. Where memory is short, the head alone, or nothing.
void storeLine(std::string_view head, std::string_view failure, LinePriority priority) {
  try {
    std::string message;
    message.reserve(head.size() + failure.size());
    message.append(head).append(failure);
    notifyStatus(message);
    addLog(counterLogTag, message, 1, priority);
    return;
  } catch (const std::bad_alloc&) {
  }
  try {
    addLog(counterLogTag, head, 1, priority);
  } catch (const std::bad_alloc&) {
  }
}

// What counterFolderPath is now: FolderIdentity{} where nothing is there, an
// error where it cannot be looked at.
Result<FolderIdentity> lookAtCounterFolder() {
  struct stat status;
  if (stat(counterFolderPath.c_str(), &status) == 0) {
    return {FolderIdentity{status.st_dev, status.st_ino}};
  }
  int error = errno;
  if (error == ENOENT) return {FolderIdentity{}};
  return {FolderIdentity{}, zemutils::ErrnoError("stat", counterFolderPath, error)};
}

// The entry of `record.placed` for `folder`, or null.
StartRecord::Placed* placedIn(StartRecord& record, const FolderIdentity& folder) {
  for (size_t i = 0; i < record.placedCount; ++i) {
    if (record.placed[i].folder == folder) return &record.placed[i];
  }
  return nullptr;
}

// The lock on counterFolderPath, or none where it cannot be locked (missing,
// not readable): the count then goes on without it, and the store shows
// what is wrong. Says so when another process holds it.
zemutils::FolderLock lockCounterFolder() {
  auto waiting = [] { storeLine("Waiting for the lock on ", counterFolderPath, LinePriority::kWaiting); };
  return zemutils::LockFolder(counterFolderPath, waiting).value;
}

// Makes `record` stand on `folder`: the lock of the folder it leaves goes,
// unless this start's count was put in place there; `folder`'s is taken,
// unless held already.
void standOn(StartRecord& record, const FolderIdentity& folder) {
  record.lock.Release();
  record.folder = folder;
  record.reads = 0;
  record.passingFailures = 0;
  if (StartRecord::Placed* placed = placedIn(record, folder)) {
    if (!placed->lock.IsHeld()) placed->lock = lockCounterFolder();
  } else {
    record.lock = lockCounterFolder();
  }
}

// Keeps in `record` that this start's count, countedOnce(*record.from), was
// put in place in the folder it stands on.
void keepPlaced(StartRecord& record) {
  if (StartRecord::Placed* placed = placedIn(record, *record.folder)) {
    placed->from = *record.from;
    return;
  }
  if (record.placedCount == kPlacedFolders) return;  // not kept: see StartRecord
  record.placed[record.placedCount++] = {*record.folder, *record.from, std::move(record.lock)};
}

// Whether the store must hand back to the load before its next try: another
// folder at counterFolderPath (then stood on), or a counter file where the
// load found none and this start has put none.
bool mustReload(StartRecord& record) {
  Result<FolderIdentity> looked = lookAtCounterFolder();
  if (looked.error) return false;  // no new folder: tried as it stands
  if (!record.folder) {
    standOn(record, looked.value);
    return false;
  }
  if (looked.value != *record.folder) {
    standOn(record, looked.value);
    return true;
  }
  return record.foundNoFile && !placedIn(record, *record.folder) &&
         zemutils::FileExists(counterFilePath);
}

// The failure texts of a load and a store short of memory: fixed, since
// nothing more can be had.
constexpr std::string_view kNoMemoryToRead = "read /userpersist/counter.json: Cannot allocate memory";
constexpr std::string_view kNoMemoryToWrite =
    "write /userpersist/counter.json: Cannot allocate memory";

// One attempt to write counterStarts to the counter file; a failure is logged
// as "writeJSONErr:" + its text.
zemutils::Written writeCountersValues() {
  zemutils::Written written;
  try {
    JsonDocument document = zemutils::NewObjectDocument();
    zemutils::SetRootMember(document, "counterStarts", counterStarts);
    written = zemutils::WriteFileDurably(counterFilePath, zemutils::JsonText(document.root));
  } catch (const std::bad_alloc&) {
    // Taken for a failure before the rename: after it WriteFileDurably
    // allocates only the text of a failed sync, and that alone is misread.
    // The error's text is short enough to need no memory.
    storeLine("writeJSONErr:", kNoMemoryToWrite, LinePriority::kError);
    return {zemutils::Error(std::string("ENOMEM"), ErrorKind::kShortage)};
  }
  if (written.error) storeLine("writeJSONErr:", *written.error, LinePriority::kError);
  return written;
}

// initialCounterPersistHandle, but for a shortage of memory.
Loaded loadCount(StartRecord& record) {
  if (!record.folder) {
    Result<FolderIdentity> looked = lookAtCounterFolder();
    if (looked.error) {
      storeLine("readJSONErr:", *looked.error, LinePriority::kError);
      return Loaded::kRetry;
    }
    standOn(record, looked.value);
  }
  record.foundNoFile = !zemutils::FileExists(counterFilePath);
  if (record.foundNoFile) {
    if (!record.from) {
      addLog(counterLogTag, "Initializing counter values", 1);
      record.from = 0;
    }
    counterStarts = *record.from;
    return Loaded::kCount;
  }
  if (record.reads++ == 0) addLog(counterLogTag, "Getting stored values", 1);
  Result<int64_t> stored = getCountersValues();
  if (!stored.error) {
    record.passingFailures = 0;
    const StartRecord::Placed* placed = placedIn(record, *record.folder);
    const bool mine = placed && stored.value == countedOnce(placed->from);
    record.from = mine ? placed->from : stored.value;
    counterStarts = *record.from;
    return Loaded::kCount;
  }
  const bool passing =
      stored.error.kind == ErrorKind::kShortage ||
      (stored.error.kind == ErrorKind::kPassing && ++record.passingFailures < kReadsOnPassingError);
  if (passing) {
    storeLine("readJSONErr:", *stored.error, LinePriority::kError);
    return Loaded::kRetry;
  }
  record.passingFailures = 0;
  record.from.reset();
  initialCounterValue();
  return Loaded::kReset;
}

}  // namespace

Loaded initialCounterPersistHandle(StartRecord& record) {
  try {
    return loadCount(record);
  } catch (const std::bad_alloc&) {
    storeLine("readJSONErr:", kNoMemoryToRead, LinePriority::kError);
    return Loaded::kRetry;
  }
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

Stored incrementCounterValues(StartRecord& record) {
  counterStarts = countedOnce(counterStarts);
  return storeCountersValues(record);
}

Stored storeCountersValues(StartRecord& record) {
  for (;;) {
    if (mustReload(record)) return Stored::kReload;
    zemutils::Written written = writeCountersValues();
    if (written.replaced && record.from) keepPlaced(record);
    if (!written.error) return Stored::kDurable;
    sleepFor(retryDelay);
  }
}

void countThisStart() {
  StartRecord record;  // its locks held until the count is stored
  for (;;) {
    switch (initialCounterPersistHandle(record)) {
      case Loaded::kCount:
        if (incrementCounterValues(record) == Stored::kDurable) return;
        break;
      case Loaded::kReset:
        // Read again once the 0 is stored, unless another folder came first.
        if (storeCountersValues(record) == Stored::kDurable) sleepFor(retryDelay);
        break;
      case Loaded::kRetry:
        sleepFor(retryDelay);
        break;
    }
  }
}
