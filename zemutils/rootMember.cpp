#include "rootMember.h"

#include <string>
#include <utility>

#include "zemUtils.h"

namespace zemutils {

Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key) {
  // The bytes of the file last read; the member found may point into them.
  static std::string buffer;
  if (buffer.capacity() > kKeptTextBytes) std::string().swap(buffer);
  Result<std::string_view> content = ReadWholeFile(path, buffer);
  if (content.error) return {JsonMember(), std::move(content.error)};
  return ReadRootMember(content.value, key);
}

}  // namespace zemutils
