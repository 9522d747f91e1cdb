// Any bytes as the counter file: reading it never crashes, and a count that
// was read is stored in its exact form and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/utils.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string ReadCounterFile() {
  std::ostringstream content;
  content << std::ifstream(counterFilePath, std::ios::binary).rdbuf();
  return content.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::ofstream(counterFilePath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));

  counterStarts = 12345;
  Error error = getCountersValues().error;
  Result<JsonValue> member = getCounterConfig("counterStarts");
  Check(!error == (!member.error && member.value.IsNumber()));
  if (error) {
    Check(counterStarts == 12345);
    return 0;
  }
  const int64_t read = counterStarts;
  StartRecord record;
  Check(storeCountersValues(record) == Stored::kDurable);
  Check(ReadCounterFile() == "{\"counterStarts\":" + std::to_string(read) + "}");
  counterStarts = 0;
  Check(!getCountersValues().error && counterStarts == read);
  return 0;
}
