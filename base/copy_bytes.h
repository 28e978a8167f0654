// Copying of short byte runs without a library call.
//
// Most byte strings the server handles in bulk (stored words, the copies
// a search hands out, the elements of a large reply) are shorter than 16
// bytes, so copying them through memcpy costs more in the call than in
// the copy.  `copyBytes` copies runs of 4 to 16 bytes with two
// overlapping loads and stores, shorter ones byte by byte, and hands longer
// ones to memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvane {

// Copies `length` bytes from `from` to `to`; the ranges must not overlap.
inline void copyBytes(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length < 4) {
    for (size_t i = 0; i < length; i++) to[i] = from[i];
  } else {
    std::memcpy(to, from, length);
  }
}

}  // namespace morvane
