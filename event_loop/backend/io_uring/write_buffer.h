// What a send, write or pwrite sends.
//
// A tagged union:
//   slice  a caller's read-only bytes (pointer and length); all of them go
//          to one kernel operation.  The caller keeps the memory valid
//          until the callback has run; the buffer value only points at it.
//   array  a record of 32 bytes (`array`) and a count (`len`) held inside
//          the buffer value itself; only the first `len` bytes are sent.
//          `len` above 32 is a fault of the caller.
//
//   [ tag u8 | pad | as: slice { ptr, len } or array { array[32], len u64 } ]
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "base/invariant.h"

namespace morvane {

struct WriteBuffer {
  enum class Tag : uint8_t { slice = 0, array = 1 };
  static constexpr size_t kArrayLen = 32;

  struct Slice {
    const char* ptr;
    size_t len;
  };
  struct Array {
    char array[kArrayLen];
    uint64_t len;
  };

  Tag tag;
  union {
    Slice slice;
    Array array;
  } as;

  // Sends the caller's bytes; they are not copied.
  static WriteBuffer slice(Bytes bytes) {
    WriteBuffer b;
    b.tag = Tag::slice;
    b.as.slice = Slice{bytes.data(), bytes.size()};
    return b;
  }

  // Sends a copy of `bytes` (at most 32) held inside the buffer value.
  static WriteBuffer array(Bytes bytes) {
    invariant(bytes.size() <= kArrayLen, "a write buffer array holds at most 32 bytes");
    WriteBuffer b;
    b.tag = Tag::array;
    std::memset(b.as.array.array, 0, kArrayLen);
    if (!bytes.empty()) std::memcpy(b.as.array.array, bytes.data(), bytes.size());
    b.as.array.len = bytes.size();
    return b;
  }

  bool isSlice() const { return tag == Tag::slice; }

  // The bytes that are sent: the caller's slice, or the first `len` bytes
  // of this value's array.
  Bytes bytes() const {
    if (tag == Tag::slice) return Bytes(as.slice.ptr, as.slice.len);
    invariant(as.array.len <= kArrayLen, "a write buffer array sends at most 32 bytes");
    return Bytes(as.array.array, as.array.len);
  }
};

}  // namespace morvane
