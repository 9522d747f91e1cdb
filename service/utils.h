// The start-counter service: its process-wide state, settings
// lookups and counter file. Everything runs on the one thread of main().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "zemutils/json.h"
#include "zemutils/result.h"

using zemutils::Error;
using zemutils::ErrorKind;
using zemutils::JsonDocument;
using zemutils::JsonMember;
using zemutils::JsonValue;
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

// The application's loader for the configuration file: zemutils::ParseJSON.
Result<JsonDocument> ParseJSON(const std::string& path);

// The configuration file's root member `key`, read afresh from the file. With
// an error the value is null: the loader's error unchanged, or
// "No " + key + " app config key found".
Result<JsonValue> GetAppConfig(const std::string& key);

// The same member as GetAppConfig, with the same errors, read without
// building it (zemutils::ReadRootMemberOf): once the file has been read
// before, this allocates nothing unless it fails. A string's bytes stay valid
// until the configuration file is read again.
Result<JsonMember> appConfigMember(std::string_view key);

// GetAppConfig then InterfaceToInt, in effect (read by appConfigMember, so
// that nothing is built); -1 with the first error met.
Result<int32_t> getIntAppConfig(std::string_view key);

// GetAppConfig then InterfaceToString, in effect (as getTextAppConfig, copied);
// empty text with the first error met.
Result<std::string> getStringAppConfig(std::string_view key);

// As getStringAppConfig, the text valid until the configuration file is read
// again.
Result<std::string_view> getTextAppConfig(std::string_view key);

// ---- Conversions ----------------------------------------------------------

// A JSON number truncated toward zero and clamped to the signed 32-bit range.
// -1 with "nil interface" for null, "not a float64/int interface" for any
// other type.
Result<int32_t> InterfaceToInt(const JsonValue& value);

// As InterfaceToInt, for the signed 64-bit range.
Result<int64_t> InterfaceToInt64(const JsonValue& value);

// A JSON string unchanged. Empty text with "nil interface" for null,
// "not a string interface" for any other type.
Result<std::string> InterfaceToString(const JsonValue& value);

// ---- Start-counter file ---------------------------------------------------

// Counts this start exactly once: loads the stored count
// (initialCounterPersistHandle), adds one and returns once it is stored, each
// failed store logged ("writeJSONErr:") and retried after retryDelay. Holds
// the lock on the counter's folder meanwhile where it can be taken, saying
// "Waiting for the lock on /userpersist" while another process holds it.
// Before each retry the folder is looked at again: where it is another folder
// than the count stood on (storage mounted late), its lock is taken and the
// count it holds loaded and counted on from (100 becomes 101), or, with no
// counter file there, the count in memory stored there. A counter file that
// appears where there was none is counted on from too, unless this start's
// own store put it there.
void countThisStart();

// Sets counterStarts from the counter file: true when there is none (0,
// "Initializing counter values"), false once the stored count is read
// ("Getting stored values"). Until then a failed read is logged
// ("readJSONErr:") and retried after retryDelay, and a file that cannot be
// used (kUnusable, or not a count) is reset to 0.
[[nodiscard]] bool initialCounterPersistHandle();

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

// Writes {"counterStarts":N} to the counter file durably. Each failed attempt
// logs "writeJSONErr:" + the failure and waits retryDelay; returns only after
// a successful write.
void storeCountersValues();
