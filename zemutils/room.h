// Buffers kept from call to call whose memory follows what they hold: the
// same need again allocates nothing, and a need that shrinks gives the room
// back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zemutils {

// Room kept however little is needed: below it nothing is given back.
inline constexpr size_t kSmallRoomBytes = 4096;

// Whether `room` bytes are more than kept for a need of `needed`: more than
// twice as many and more than kSmallRoomBytes.
inline bool TooMuchRoom(size_t room, size_t needed) {
  return room > kSmallRoomBytes && room / 2 > needed;
}

// Makes `buffer`'s size, its room, at least `needed` bytes (its content kept
// when it grows), and exactly `needed` (its content lost) when it had too much
// room (TooMuchRoom). May throw std::bad_alloc.
inline void FitRoom(std::string& buffer, size_t needed) {
  if (TooMuchRoom(buffer.size(), needed)) {
    std::string(needed, '\0').swap(buffer);
  } else if (buffer.size() < needed) {
    buffer.resize(needed);
  }
}

// Assigns `text` to `kept`, in place unless `kept` had too much room for it
// (TooMuchRoom of its capacity), then into memory of its size. May throw
// std::bad_alloc.
inline void AssignFitted(std::string& kept, std::string_view text) {
  if (TooMuchRoom(kept.capacity(), text.size())) {
    std::string(text).swap(kept);
  } else {
    kept.assign(text);
  }
}

}  // namespace zemutils
