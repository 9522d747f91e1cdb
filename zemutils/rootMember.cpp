#include "rootMember.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "fileUtils.h"

namespace zemutils {

namespace {

Error ReadFailure(const std::string& path, int error) {
  return {"failed to parse json file: " + path + ". Error: " + ErrnoText("read", path, error),
          KindOf(error)};
}

// Grows `buffer` to at least `size` bytes, keeping its content; its size is
// always its usable room. 0, or ENOMEM.
int Grow(std::string& buffer, size_t size) {
  try {
    if (buffer.size() < size) buffer.resize(std::max(size, buffer.size() * 2));
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
}

// The rest of the regular file `fd` (of `size` bytes when it was looked at)
// into `buffer`, up to a read that returns 0, leaving a byte to spare after
// it; sets `used`. 0 or the error number.
int ReadToEnd(int fd, off_t size, std::string& buffer, size_t& used) {
  // One byte more than expected, so that a file that did not grow is read by
  // one read and its end seen by the next (and one spare, never read into).
  if (int error = Grow(buffer, static_cast<size_t>(size) + 2)) return error;
  used = 0;
  for (;;) {
    if (used + 1 == buffer.size()) {
      if (int error = Grow(buffer, buffer.size() + 1)) return error;
    }
    ssize_t got = read(fd, buffer.data() + used, buffer.size() - 1 - used);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    used += static_cast<size_t>(got);
  }
}

// What the configuration last read as JSON gave. A root member's value, or
// the error, is a function of the text's bytes and the member's name alone:
// the same bytes again give the same answer without being read as JSON.
struct Settled {
  struct Member {
    std::string key;
    std::string string;  // the member's bytes, where it is a string
    Result<JsonMember> found;
  };
  std::string text;  // the bytes read, when `known`; at most kKeptTextBytes
  bool known = false;
  std::array<Member, 2> members;  // the status cycle's two lookups
  size_t count = 0;               // the first `count` of `members` were found in `text`
  size_t next = 0;                // the one replaced by another name
};

// Whether `a` and `b` hold the same bytes (a plain memcmp: the size-optimised
// build calls a comparison of string views rather than inlining it).
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps `found` as the answer for `key` in `settled`'s text, a string
// copied; short of memory for that, forgets the text instead.
void Remember(Settled& settled, std::string_view key, const Result<JsonMember>& found) {
  Settled::Member& member = settled.members[settled.next];
  try {
    member.key.assign(key);
    member.string.assign(found.value.AsString());
    member.found.error = found.error;
  } catch (const std::bad_alloc&) {
    settled.known = false;
    return;
  }
  member.found.value = found.value.IsString() ? JsonMember::String(member.string) : found.value;
  settled.next = (settled.next + 1) % settled.members.size();
  settled.count = std::min(settled.count + 1, settled.members.size());
}

// The root member `key` of the `used` bytes read into `buffer`, which may be
// overwritten (one byte past them too). Bytes the same as the last text's
// give the answer found there; other bytes are kept and read.
Result<JsonMember> FindInText(std::string& buffer, size_t used, std::string_view key) {
  static Settled settled;
  const std::string_view text(buffer.data(), used);
  if (settled.known && Same(text, settled.text)) {
    for (size_t i = 0; i < settled.count; ++i) {
      const Settled::Member& member = settled.members[i];
      if (!Same(member.key, key)) continue;
      try {
        return member.found;  // an error's text is copied
      } catch (const std::bad_alloc&) {
        return {JsonMember(), {"out of memory", ErrorKind::kShortage}};
      }
    }
  } else {
    settled.known = false;
    settled.count = 0;
    settled.next = 0;  // members are kept from the first on: the first `count` are this text's
    if (used > kKeptTextBytes) {
      std::string().swap(settled.text);
      return ReadRootMember(text, key);
    }
    try {
      settled.text.assign(text);
    } catch (const std::bad_alloc&) {
      return ReadRootMember(text, key);
    }
    settled.known = true;
  }
  Result<JsonMember> found = ReadRootMemberInPlace(buffer.data(), settled.text, key);
  // Running short of memory says nothing about the text.
  if (found.error && found.error.kind != ErrorKind::kUnusable) return found;
  Remember(settled, key, found);
  return found;
}

Result<JsonMember> ReadAndFind(int fd, const std::string& path, std::string_view key,
                               std::string& buffer) {
  struct stat status;
  if (fstat(fd, &status) != 0) return {JsonMember(), ReadFailure(path, errno)};
  if (S_ISDIR(status.st_mode)) return {JsonMember(), ReadFailure(path, EISDIR)};
  if (!S_ISREG(status.st_mode)) {
    return {JsonMember(), "failed to parse json file: " + path + ". Error: read " + path +
                              ": Not a regular file"};
  }
  size_t used = 0;
  if (int error = ReadToEnd(fd, status.st_size, buffer, used)) {
    return {JsonMember(), ReadFailure(path, error)};
  }
  return FindInText(buffer, used, key);
}

}  // namespace

Result<JsonMember> ReadRootMemberOf(const std::string& path, std::string_view key) {
  // The bytes of the file last read; the member found may point into them.
  static std::string buffer;
  if (buffer.capacity() > kKeptTextBytes) std::string().swap(buffer);
  // Opening does not wait for a writer of a FIFO, nor make a terminal the
  // process's own; reading it never starts.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int error = errno;
    return {JsonMember(), {"parseJSON: " + ErrnoText("open", path, error), KindOf(error)}};
  }
  Result<JsonMember> result = ReadAndFind(fd, path, key, buffer);
  close(fd);  // a failed close changes nothing about what was read
  return result;
}

}  // namespace zemutils
