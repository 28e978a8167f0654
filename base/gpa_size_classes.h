// The size classes of the general-purpose allocator.
//
// A block is served from the smallest class whose slot holds its length
// (and whose slot size is a multiple of its alignment).  The classes are
// fine-grained where the program's blocks are most numerous, so that a
// block wastes little of its slot:
//
//   classes  0..15   16, 32, 48, ..., 256           (16-byte steps)
//   classes 16..63   8 classes per doubling, 12.5 % steps:
//                    288, 320, ..., 512, 576, ..., 1024, ..., 16384
//
// A trie's children table (a 16-byte header and 10 bytes a slot) of
// capacity 8 (96 bytes) or 16 (176) fills its slot exactly; 32 (336)
// lands in 352, 64 (656) in 704: never more than one step of waste, under
// 10 % for every capacity up to 512.  Every slot size is a multiple of 16, and slots
// start at multiples of their size inside a 64 KiB-aligned slab, so a slot
// is aligned to the largest power of two that divides its size.  Blocks
// longer than the largest class, or aligned more than any class allows,
// are "large": mapped one by one.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace morvane::gpa {

inline constexpr size_t kClassCount = 64;
inline constexpr size_t kSmallStep = 16;
inline constexpr size_t kSmallLimit = 256;  // last class of the 16-byte steps
inline constexpr size_t kStepsPerDoubling = 8;
inline constexpr int kNoClass = -1;

inline constexpr size_t classSize(size_t index) {
  if (index < kSmallLimit / kSmallStep) return (index + 1) * kSmallStep;
  size_t k = index - kSmallLimit / kSmallStep;
  size_t power = 8 + k / kStepsPerDoubling;  // 2^8 == kSmallLimit
  size_t step = size_t{1} << (power - 3);
  return (size_t{1} << power) + (k % kStepsPerDoubling + 1) * step;
}

inline constexpr size_t kLargestClassSize = classSize(kClassCount - 1);
static_assert(kLargestClassSize == 16384);

// Division by a class's slot size as a multiplication: offsets inside a
// slab are below 2^16 and slot sizes too, so for every offset n and slot
// size d, floor(n * ceil(2^32 / d) / 2^32) == floor(n / d) (the rounding
// error n * (ceil(2^32/d) - 2^32/d) / 2^32 stays below n / 2^32 < 1 / d).
// Releases look up their slot this way without a hardware divide.
inline constexpr std::array<uint64_t, kClassCount> kSlotReciprocals = [] {
  std::array<uint64_t, kClassCount> reciprocals{};
  for (size_t i = 0; i < kClassCount; i++) {
    uint64_t d = classSize(i);
    reciprocals[i] = ((uint64_t{1} << 32) + d - 1) / d;
  }
  return reciprocals;
}();

// floor(offset / classSize(index)) for offsets below 2^16.
inline constexpr uint32_t slotOfOffset(uint32_t offset, size_t index) {
  return static_cast<uint32_t>((uint64_t{offset} * kSlotReciprocals[index]) >> 32);
}

// The class for `len` bytes with no alignment beyond 16; kNoClass when
// `len` exceeds the largest class.  Constant time: a few shifts.
inline constexpr int classIndexForLength(size_t len) {
  if (len <= kSmallLimit) return len == 0 ? 0 : static_cast<int>((len - 1) / kSmallStep);
  if (len > kLargestClassSize) return kNoClass;
  size_t power = static_cast<size_t>(std::bit_width(len - 1)) - 1;
  size_t withinDoubling = ((len - 1) >> (power - 3)) - kStepsPerDoubling;
  return static_cast<int>(kSmallLimit / kSmallStep + (power - 8) * kStepsPerDoubling +
                          withinDoubling);
}

// The class for `len` bytes aligned to `alignment` (a power of two);
// kNoClass when the block must be large.  Alignments up to 16 cost
// nothing; a larger one moves the block up to the first class whose slot
// size it divides (at most the number of classes; such requests are rare).
inline constexpr int classIndexFor(size_t len, size_t alignment) {
  if (alignment <= kSmallStep) return classIndexForLength(len);
  int index = classIndexForLength(len > alignment ? len : alignment);
  if (index == kNoClass) return kNoClass;
  while (static_cast<size_t>(index) < kClassCount &&
         classSize(static_cast<size_t>(index)) % alignment != 0) {
    index++;
  }
  return static_cast<size_t>(index) < kClassCount ? index : kNoClass;
}

}  // namespace morvane::gpa
