// Chunks and slabs: where the general-purpose allocator's small blocks
// live, and the used-bit maps that say which slots hold one.
//
// A chunk is 4 MiB mapped at a 4 MiB boundary and cut into 64 slabs of
// 64 KiB.  Slab 0 holds the chunk's header: its list links, the mask of
// free slabs, the mask of those among them that keep their pages for
// reuse (gpa_state.h), and the bookkeeping of all 64 slabs; slabs 1..63
// hold blocks.  A slab in use belongs to one size class and is cut into equal
// slots:
//
//   chunk (4 MiB, aligned)
//   +---------------------+-----------------+-----------------+-- ... --+
//   | Chunk header        | slab 1          | slab 2          |         |
//   |  freeSlabs,         | [slot|slot|...] | [slot|slot|...] |         |
//   |  undiscardedSlabs,  |                 |                 |         |
//   |  links              |                 |                 |         |
//   |  Slab slabs[64] ----+--> used bits,   |                 |         |
//   |                     |    class, links |                 |         |
//   +---------------------+-----------------+-----------------+-- ... --+
//
// A slab's bookkeeping is one used-bit per slot (bits past the last slot
// are set, so they never look free) and one bit per bitmap word that says
// the word still has a clear bit, so a free slot is found with two
// count-trailing-zeros: constant time, no search.  A block costs no
// header: with the 96-byte class a slab holds 682 slots, and its
// bookkeeping (576 bytes in the chunk header) adds under one byte
// per block.  Free slots are never written to, so program code that
// scribbles on a released block cannot corrupt the bookkeeping.
//
// With stack capture on, a slab also owns a separate array of
// `BlockRecord`s, one per slot: the block's exact length and the stack of
// its allocation (or of its release, once released).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/gpa_size_classes.h"
#include "base/invariant.h"

namespace morvane::gpa {

inline constexpr size_t kSlabSize = size_t{64} * 1024;
// Slot lookup by reciprocal (gpa_size_classes.h) needs offsets below 2^16.
static_assert(kSlabSize <= (size_t{1} << 16));
inline constexpr size_t kChunkSize = size_t{4} * 1024 * 1024;
inline constexpr size_t kSlabsPerChunk = kChunkSize / kSlabSize;
inline constexpr size_t kMaxSlots = kSlabSize / kSmallStep;
inline constexpr size_t kBitmapWords = kMaxSlots / 64;
inline constexpr size_t kStackDepth = 8;
static_assert(kSlabsPerChunk == 64 && kBitmapWords == 64);

struct BlockRecord {
  uint32_t length;
  uint32_t frameCount;
  void* frames[kStackDepth];
};

// The fields read by every allocation and release share the slab
// record's first cache line; the used-bit map follows.
struct alignas(64) Slab {
  uint64_t wordsWithRoom;  // bit w: used[w] has a clear bit
  // The slab's first byte and its slot size, kept here (derivable from the
  // slab's place in its chunk and its class) so that every allocation and
  // release finds a slot with one multiplication.
  char* start;
  uint32_t slotBytes;
  uint16_t slotCount;
  uint16_t usedCount;
  uint8_t classIndex;
  // classIndex + 1 while the slab belongs to a class, else 0 (also in
  // never-used slabs, whose pages are fresh): a release checks both with
  // one comparison.
  uint8_t quickTag;
  Slab* prev;   // in its class's list of slabs with room
  Slab* next;
  BlockRecord* records;  // one per slot with stack capture, else null
  uint64_t used[kBitmapWords];

  // Whether the slab belongs to a class (else it is free in its chunk).
  bool isActive() const { return quickTag != 0; }
  bool isFull() const { return usedCount == slotCount; }
  bool isEmpty() const { return usedCount == 0; }
  char* slotAddress(size_t slot) const { return start + slot * slotBytes; }

  // Makes the slab, at its place in its chunk, a slab of `sizeClass`.
  void init(size_t sizeClass) {
    start = placeInChunk();
    slotBytes = static_cast<uint32_t>(classSize(sizeClass));
    classIndex = static_cast<uint8_t>(sizeClass);
    slotCount = static_cast<uint16_t>(kSlabSize / classSize(sizeClass));
    usedCount = 0;
    wordsWithRoom = 0;
    prev = next = nullptr;
    for (size_t w = 0; w < kBitmapWords; w++) {
      size_t first = w * 64;
      size_t live = first >= slotCount ? 0 : (slotCount - first < 64 ? slotCount - first : 64);
      used[w] = live == 64 ? 0 : ~uint64_t{0} << live;
      if (live != 0) wordsWithRoom |= uint64_t{1} << w;
    }
    quickTag = static_cast<uint8_t>(sizeClass + 1);
  }

  char* placeInChunk() const;

  void deactivate() { quickTag = 0; }

  bool isUsed(size_t slot) const { return (used[slot / 64] >> (slot % 64)) & 1; }

  size_t takeSlot() {
    const uint64_t room = wordsWithRoom;
    invariant(room != 0, "slot taken from a full slab");
    const auto w = static_cast<size_t>(std::countr_zero(room));
    uint64_t bits = used[w];
    const auto b = static_cast<size_t>(std::countr_one(bits));
    bits |= uint64_t{1} << b;
    used[w] = bits;
    if (bits == ~uint64_t{0}) wordsWithRoom = room & ~(uint64_t{1} << w);
    usedCount++;
    return w * 64 + b;
  }

  void releaseSlot(size_t slot) {
    used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    wordsWithRoom |= uint64_t{1} << (slot / 64);
    usedCount--;
  }

  // Calls `visit(slot)` for every slot that holds a block.
  template <class F>
  void forEachUsedSlot(F&& visit) const {
    for (size_t w = 0; w * 64 < slotCount; w++) {
      uint64_t bits = used[w];
      size_t first = w * 64;
      for (size_t b = 0; b < 64 && first + b < slotCount; b++) {
        if ((bits >> b) & 1) visit(first + b);
      }
    }
  }
};

struct Chunk {
  uint64_t freeSlabs;  // bit i: slab i is free (bit 0, the header, never)
  // bit i: slab i is free but its pages are still there, kept for reuse
  // (a subset of freeSlabs).
  uint64_t undiscardedSlabs;
  // In the list of chunks with free slabs, or of wholly free ones; which
  // one follows from freeSlabs (gpa_state.h).
  Chunk* prev;
  Chunk* next;
  // In the list of chunks in use with undiscarded free slabs.
  Chunk* keptPrev;
  Chunk* keptNext;
  Slab slabs[kSlabsPerChunk];

  static constexpr uint64_t kAllSlabsFree = ~uint64_t{1};

  static Chunk* containing(const void* p) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkSize - 1));
  }
  char* base() { return reinterpret_cast<char*>(this); }
  size_t slabIndexOf(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(this)) / kSlabSize;
  }
};
static_assert(sizeof(Chunk) <= kSlabSize, "the chunk header must fit in slab 0");

inline char* Slab::placeInChunk() const {
  Chunk* chunk = Chunk::containing(this);
  size_t index = static_cast<size_t>(this - chunk->slabs);
  return chunk->base() + index * kSlabSize;
}

}  // namespace morvane::gpa
