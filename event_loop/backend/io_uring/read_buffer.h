// Where a read, pread or receive puts its bytes.
//
// A tagged union:
//   slice  a caller's writable bytes (pointer and length); the bytes are
//          stored from the first one and at most `len` are read.  The
//          caller keeps the memory valid until the callback has run; the
//          buffer value only points at it.
//   array  32 bytes held inside the buffer value itself, so inside the
//          completion's operation while it is in flight; a read takes at
//          most 32 bytes.
//
//   [ tag u8 | pad | as: slice { ptr, len } or array[32] ]
//
// The value is trivially copyable: the typed read callback receives its
// own copy, which for `array` holds the received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace morvane {

struct ReadBuffer {
  enum class Tag : uint8_t { slice = 0, array = 1 };
  static constexpr size_t kArrayLen = 32;

  struct Slice {
    char* ptr;
    size_t len;
  };

  Tag tag;
  union {
    Slice slice;
    char array[kArrayLen];
  } as;

  // Reads go into the caller's bytes; they are not copied.
  static ReadBuffer slice(std::span<char> bytes) {
    ReadBuffer b;
    b.tag = Tag::slice;
    b.as.slice = Slice{bytes.data(), bytes.size()};
    return b;
  }

  // Reads go into 32 zeroed bytes inside the buffer value.
  static ReadBuffer array() {
    ReadBuffer b;
    b.tag = Tag::array;
    std::memset(b.as.array, 0, kArrayLen);
    return b;
  }

  bool isSlice() const { return tag == Tag::slice; }

  // The whole target of a read: the caller's slice, or this value's own
  // 32 bytes.
  std::span<char> bytes() {
    if (tag == Tag::slice) return {as.slice.ptr, as.slice.len};
    return {as.array, kArrayLen};
  }
  std::span<const char> bytes() const {
    if (tag == Tag::slice) return {as.slice.ptr, as.slice.len};
    return {as.array, kArrayLen};
  }
};

}  // namespace morvane
