// The start-counter service: its process-wide state, settings
// lookups and counter file. Everything runs on the one thread of main().
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "zemutils/fileUtils.h"
#include "zemutils/json.h"
#include "zemutils/result.h"

using zemutils::Error;
using zemutils::ErrorKind;
using zemutils::JsonDocument;
using zemutils::JsonValue;
using zemutils::JsonView;
using zemutils::Result;

// ---- Constants ------------------------------------------------------------

inline constexpr std::string_view counterLogTag = "addLog";
inline constexpr std::chrono::seconds retryDelay{10};
inline constexpr std::chrono::seconds statusPeriod{2};
inline const std::string appConfigPath = "/appconfig/appconfig.json";
inline const std::string counterFolderPath = "/userpersist";
inline const std::string counterFilePath = "/userpersist/counter.json";

// ---- Application state ----------------------------------------------------

extern int64_t counterStarts;  // 0 at start; the count of starts, this one included once stored
extern std::string data;       // empty at start; the text of the status line

// ---- Configuration file ---------------------------------------------------
//
// The status cycle's path: configInitialParameters (main.cpp) calls
// getIntAppConfig and getStringAppConfig, each GetAppConfig then
// InterfaceToInt or InterfaceToString; GetAppConfig calls ParseJSON. Every
// step returns a view where an owning value would allocate on every cycle,
// so that a settled cycle allocates nothing; each view is valid until the
// configuration file is read again (the next lookup).

// The application's loader for the configuration file: the document of the
// JSON file at `path`, read whole now, with zemutils::ParseJSON's checks,
// errors and kinds; no value with an error. The cycle's form, and the only
// one: a view of the root of the document the settings cache keeps
// (parsedSettings, settingsCache.h), since an owning document would be
// parsed and allocated on every lookup where the bytes are the same as last
// time. Valid until the next call.
Result<JsonView> ParseJSON(const std::string& path);

// The configuration file's root member `key` (the last of a repeated name),
// read afresh by ParseJSON. With an error no value: the loader's error
// unchanged, or "No " + key + " app config key found". A view into ParseJSON's
// document, for the cycle: an owning JsonValue would be a copy per lookup.
Result<JsonView> GetAppConfig(std::string_view key);

// GetAppConfig then InterfaceToInt; -1 with the first error met. The cycle's
// form ("debugLevel").
Result<int32_t> getIntAppConfig(std::string_view key);

// GetAppConfig then InterfaceToString; empty text with the first error met.
// The cycle's form ("data"): a view, valid until the configuration file is
// read again, which the cycle copies into `data` only where it changed; a
// std::string would allocate for any text past its small size every cycle.
Result<std::string_view> getStringAppConfig(std::string_view key);

// ---- Conversions ----------------------------------------------------------
//
// Each takes a view, which a JsonValue converts to, so that the cycle's
// members are converted where they live.

// A JSON number truncated toward zero and clamped to the signed 32-bit range.
// -1 with "nil interface" for null or no value, "not a float64/int interface"
// for any other type.
Result<int32_t> InterfaceToInt(JsonView value);

// As InterfaceToInt, for the signed 64-bit range.
Result<int64_t> InterfaceToInt64(JsonView value);

// A JSON string unchanged, as a view of the value's own bytes (the cycle's
// form: no copy). Empty text with "nil interface" for null or no value,
// "not a string interface" for any other type.
Result<std::string_view> InterfaceToString(JsonView value);

// ---- Start-counter file ---------------------------------------------------

// The counter's folder as device and inode, to tell another folder at
// counterFolderPath (storage mounted late over it, a link re-pointed);
// FolderIdentity{} where nothing is there.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// How many folders a start keeps where its count was put in place.
inline constexpr size_t kPlacedFolders = 8;

// Where this start's count stands: made by the one start that counts
// (countThisStart), handed down the chain that loads, counts and stores, and
// gone with it. Written by initialCounterPersistHandle and
// storeCountersValues alone. The rule it keeps:
//  - a look at counterFolderPath that fails is no new folder: the start keeps
//    the one it stands on, and looks again before the next try;
//  - a folder where this start's count was put in place (the same identity,
//    its file still holding that count) is not counted again, whatever
//    folders came between; one whose file holds another count by then was
//    written by someone else since (the lock keeps other starts out), and is
//    counted on from as any other;
//  - any other folder holding a count is counted on from once; one holding
//    none gets the count in memory (the first folder of the start: 0 + 1).
// It holds the lock of the folder it stands on and of each folder in
// `placed`, so that no other start counts those until this one is stored.
// Past kPlacedFolders such folders, a further one is not kept: a start that
// returns to it counts it again.
struct StartRecord {
  // A folder where this start's count was put in place: the count it
  // counted on from there (what was put there is countedOnce(from)), and its lock.
  struct Placed {
    FolderIdentity folder;
    int64_t from = 0;
    zemutils::FolderLock lock;
  };
  std::optional<FolderIdentity> folder;  // the folder stood on; none before the first look
  zemutils::FolderLock lock;             // its lock, unless one of `placed` holds it
  // The count this start counts on from; none before the first load and
  // while a reset's 0 is stored over a file that cannot be used.
  std::optional<int64_t> from;
  bool foundNoFile = false;  // the folder stood on had no counter file when loaded
  int reads = 0;             // reads of its counter file since it was stood on
  int passingFailures = 0;   // of those, failed in a row for a reason that may pass
  std::array<Placed, kPlacedFolders> placed;
  size_t placedCount = 0;
};

// Counts this start exactly once: loads the count (initialCounterPersistHandle),
// counts and stores it (incrementCounterValues), and loads again wherever
// either says so, until the count is stored durably: 10 seconds after a
// failed read ("readJSONErr:") and after a reset, at once in another folder.
// Returns with counterStarts the count of the folder it ends on.
void countThisStart();

// What initialCounterPersistHandle found.
enum class Loaded {
  kCount,  // counterStarts is the count to count on from
  kReset,  // the file cannot be used: counterStarts is 0, to be stored over it
  kRetry,  // a read or the first look failed for a reason that may pass (said so)
};

// Sets counterStarts from the folder `record` stands on (taking it and its
// lock at the first call, saying "Waiting for the lock on /userpersist"
// while another process holds it): with no counter file, the count in memory
// (0, "Initializing counter values", at the first folder); otherwise the
// stored count ("Getting stored values" at the folder's first read), or what
// this start counted on from where the file holds its own count. A failed
// read is logged ("readJSONErr:"), kRetry; after six in a row that may pass,
// or one for what the file is, kReset. A shortage (of memory too) is a
// kRetry, however long it lasts.
[[nodiscard]] Loaded initialCounterPersistHandle(StartRecord& record);

// Reads "counterStarts" from the counter file into counterStarts (truncated
// toward zero, saturated to the 64-bit range) and returns it. On error
// counterStarts is unchanged and the error's kind tells an unusable file from
// a failed read or a lack of the process's resources.
[[nodiscard]] Result<int64_t> getCountersValues();

// Sets counterStarts to 0.
void initialCounterValue();

// The count after one more start: `count` + 1, stopping at the 64-bit maximum.
int64_t countedOnce(int64_t count);

// The counter file's root member `key`. With an error the value is null: the
// loader's error unchanged, or "No " + key + " zem config key found".
Result<JsonValue> getCounterConfig(const std::string& key);

// What storeCountersValues ended with.
enum class Stored {
  kDurable,  // counterStarts is in place in the folder stood on, and durable
  kReload,   // another folder is there now, or a counter file appeared where
             // the load found none: load again (the record stands on it)
};

// Adds 1 to counterStarts (countedOnce), then storeCountersValues.
[[nodiscard]] Stored incrementCounterValues(StartRecord& record);

// The one loop that writes the counter file: {"counterStarts":N}, durably.
// Before each try it looks at counterFolderPath; where that is another folder
// than `record` stands on, it stands on that one (its lock taken) and returns
// kReload, as where a counter file appeared that the load did not find. Each
// failed try logs "writeJSONErr:" + the failure (a shortage of memory
// included) and waits retryDelay; a try that put the count in place is kept
// in `record` (unless it is a reset's 0). A record that stands on no folder
// yet takes the first one looked at.
[[nodiscard]] Stored storeCountersValues(StartRecord& record);
