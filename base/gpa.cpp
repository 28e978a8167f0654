// The block operations of the general-purpose allocator: slabs in and out
// of their classes, chunks in and out of the process, small and large
// blocks, the four entries of the `Allocator` table, and the giving back
// of what is kept for reuse.
#include "base/gpa.h"

#include <cstring>
#include <new>

#include "base/gpa_state.h"
#include "base/intrusive_list.h"
#include "base/invariant.h"
#include "base/page_memory.h"

namespace morvane {

using State = GeneralPurposeAllocator::State;
using namespace gpa;

namespace {

// Lengths beyond this are refused outright (no mapping can hold them).
constexpr size_t kMaxLength = size_t{1} << 46;

// ---- slab lists of a size class --------------------------------------------

void linkSlab(SizeClassState& c, Slab* slab) { linkFront(c.withRoom, slab); }
void unlinkSlab(SizeClassState& c, Slab* slab) { unlinkFrom(c.withRoom, slab); }

// ---- chunks ----------------------------------------------------------------
//
// A chunk's list follows from its masks (gpa_state.h), so every change of
// its masks takes it out of its list first and puts it back after.

void linkKept(State& s, Chunk* chunk) {
  linkFront<Chunk, &Chunk::keptPrev, &Chunk::keptNext>(s.keptChunks, chunk);
}
void unlinkKept(State& s, Chunk* chunk) {
  unlinkFrom<Chunk, &Chunk::keptPrev, &Chunk::keptNext>(s.keptChunks, chunk);
}

bool isWhollyFree(const Chunk* chunk) { return chunk->freeSlabs == Chunk::kAllSlabsFree; }

// Puts `chunk` (in no list) in the lists its masks call for.
void listChunk(State& s, Chunk* chunk) {
  if (isWhollyFree(chunk)) {
    linkFront(s.freeChunks, chunk);
    s.freeChunkCount++;
  } else if (chunk->freeSlabs != 0) {
    linkFront(s.chunksWithFreeSlabs, chunk);
    if (chunk->undiscardedSlabs != 0) linkKept(s, chunk);
  }
}

// Takes `chunk` out of the lists its masks put it in.
void unlistChunk(State& s, Chunk* chunk) {
  if (isWhollyFree(chunk)) {
    unlinkFrom(s.freeChunks, chunk);
    s.freeChunkCount--;
  } else if (chunk->freeSlabs != 0) {
    unlinkFrom(s.chunksWithFreeSlabs, chunk);
    if (chunk->undiscardedSlabs != 0) unlinkKept(s, chunk);
  }
}

size_t keptIn(const Chunk* chunk) {
  return static_cast<size_t>(std::popcount(chunk->undiscardedSlabs));
}

// `count` free slabs have stopped keeping their pages (taken, discarded
// or unmapped).
void dropKept(State& s, size_t count) {
  s.keptSlabs -= count;
  if (s.keptSlabs < s.keptLow) s.keptLow = s.keptSlabs;
}

// A fresh chunk with every slab free, registered and listed; null when the
// kernel gives no memory.  Fresh pages are zero: every slab's tag is 0, so
// none is active.  (It is wholly free with no slab keeping its pages only
// until the caller takes a slab from it.)
Chunk* mapChunk(State& s) {
  void* memory = mapPages(kChunkSize, kChunkSize);
  if (memory == nullptr) return nullptr;
  if (s.chunks.insert(reinterpret_cast<uintptr_t>(memory)) == nullptr) {
    unmapPages(memory, kChunkSize);
    return nullptr;
  }
  auto* chunk = static_cast<Chunk*>(memory);
  chunk->freeSlabs = Chunk::kAllSlabsFree;
  chunk->undiscardedSlabs = 0;
  listChunk(s, chunk);
  return chunk;
}

// Unmaps a wholly free chunk; its free slabs' pages go with it.
void unmapChunk(State& s, Chunk* chunk) {
  if (s.recentChunk == chunk) s.recentChunk = nullptr;
  unlistChunk(s, chunk);
  dropKept(s, keptIn(chunk));
  s.chunks.erase(s.chunks.find(reinterpret_cast<uintptr_t>(chunk)));
  unmapPages(chunk, kChunkSize);
}

// Gives back the pages of up to `budget` of the free slabs of `chunk`
// that keep them, lowest first, one call for each run of neighbouring
// ones; returns how many.
size_t discardKeptSlabs(State& s, Chunk* chunk, size_t budget) {
  uint64_t discarded = 0;
  size_t given = 0;
  uint64_t left = chunk->undiscardedSlabs;
  while (left != 0 && given < budget) {
    const auto first = static_cast<size_t>(std::countr_zero(left));
    size_t count = static_cast<size_t>(std::countr_one(left >> first));
    if (count > budget - given) count = budget - given;
    discardPages(chunk->base() + first * kSlabSize, count * kSlabSize);
    const uint64_t run = ((uint64_t{1} << count) - 1) << first;  // count < 64: slab 0 is never free
    discarded |= run;
    left &= ~run;
    given += count;
  }
  unlistChunk(s, chunk);
  chunk->undiscardedSlabs &= ~discarded;
  listChunk(s, chunk);
  dropKept(s, given);
  return given;
}

// Gives back the pages of `budget` free slabs that keep them: wholly free
// chunks first, unmapped whole (only those that fit the budget, unless
// `overshoot`), then runs of free slabs in chunks in use, then runs in the
// wholly free chunks too large to go whole (each keeps at least one slab,
// since it held more than the budget left).
void giveBack(State& s, size_t budget, bool overshoot) {
  size_t given = 0;
  for (Chunk* chunk = s.freeChunks; chunk != nullptr && given < budget;) {
    Chunk* next = chunk->next;
    const size_t kept = keptIn(chunk);
    if (overshoot || kept <= budget - given) {
      unmapChunk(s, chunk);
      given += kept;
    }
    chunk = next;
  }
  for (Chunk* chunk = s.keptChunks; chunk != nullptr && given < budget;) {
    Chunk* next = chunk->keptNext;
    given += discardKeptSlabs(s, chunk, budget - given);
    chunk = next;
  }
  for (Chunk* chunk = s.freeChunks; chunk != nullptr && given < budget;) {
    Chunk* next = chunk->next;
    given += discardKeptSlabs(s, chunk, budget - given);
    chunk = next;
  }
}

// The wholly free chunk with the fewest slabs that keep their pages
// (there is one).
Chunk* leastKeptFreeChunk(State& s) {
  Chunk* least = s.freeChunks;
  for (Chunk* chunk = least; chunk != nullptr; chunk = chunk->next) {
    if (keptIn(chunk) < keptIn(least)) least = chunk;
  }
  return least;
}

// Holds the bounds on what free chunks and slabs keep: at most
// kMaxFreeChunks wholly free chunks, and past kMaxRetainedSlabs slabs that
// keep their pages, enough given back to leave kRetainedSlack of room.
void holdRetainedBounds(State& s) {
  if (s.freeChunkCount > kMaxFreeChunks) unmapChunk(s, leastKeptFreeChunk(s));
  if (s.keptSlabs > kMaxRetainedSlabs) {
    giveBack(s, s.keptSlabs - (kMaxRetainedSlabs - kRetainedSlack), true);
  }
}

// ---- slabs -----------------------------------------------------------------

bool attachRecords(State& s, Slab* slab) {
  size_t bytes = roundUpTo(slab->slotCount * sizeof(BlockRecord), kPageSize);
  slab->records = static_cast<BlockRecord*>(mapPages(bytes, kPageSize));
  if (slab->records == nullptr) return false;
  s.recordBytes += bytes;
  return true;
}

void detachRecords(State& s, Slab* slab) {
  if (slab->records == nullptr) return;
  size_t bytes = roundUpTo(slab->slotCount * sizeof(BlockRecord), kPageSize);
  unmapPages(slab->records, bytes);
  s.recordBytes -= bytes;
  slab->records = nullptr;
}

// Takes free slab `index` out of `chunk`; true when it kept its pages.
bool takeFreeSlab(State& s, Chunk* chunk, size_t index) {
  const uint64_t bit = uint64_t{1} << index;
  const bool kept = (chunk->undiscardedSlabs & bit) != 0;
  unlistChunk(s, chunk);
  chunk->freeSlabs &= ~bit;
  chunk->undiscardedSlabs &= ~bit;
  listChunk(s, chunk);
  if (kept) dropKept(s, 1);
  return kept;
}

// Gives free slab `index` back to `chunk`, keeping its pages when
// `kept`; a wholly free chunk left with no such slab is unmapped.
void returnFreeSlab(State& s, Chunk* chunk, size_t index, bool kept) {
  const uint64_t bit = uint64_t{1} << index;
  unlistChunk(s, chunk);
  chunk->freeSlabs |= bit;
  if (kept) {
    chunk->undiscardedSlabs |= bit;
    s.keptSlabs++;
  }
  listChunk(s, chunk);
  if (isWhollyFree(chunk) && chunk->undiscardedSlabs == 0) unmapChunk(s, chunk);
}

// The chunk to take a free slab from: one in use with a free slab that
// still has its pages (it needs no fault), else a wholly free one (which
// always has such a slab), else one in use with any free slab, else a
// fresh one; null when the kernel gives no memory.  Chunks in use go
// first so that wholly free ones stay whole, to be unmapped in one call.
Chunk* chunkWithFreeSlab(State& s) {
  if (s.keptChunks != nullptr) return s.keptChunks;
  if (s.freeChunks != nullptr) return s.freeChunks;
  return s.chunksWithFreeSlabs != nullptr ? s.chunksWithFreeSlabs : mapChunk(s);
}

// A slab of class `sizeClass`, every slot free and poisoned, linked as the
// class's first slab with room; null when no memory is left.  A free slab
// that still has its pages is taken first.
Slab* acquireSlab(State& s, size_t sizeClass) {
  Chunk* chunk = chunkWithFreeSlab(s);
  if (chunk == nullptr) return nullptr;
  const uint64_t kept = chunk->undiscardedSlabs;
  const auto index = static_cast<size_t>(std::countr_zero(kept != 0 ? kept : chunk->freeSlabs));
  const bool hadPages = takeFreeSlab(s, chunk, index);
  s.slabTakenSinceRelease = true;
  Slab* slab = &chunk->slabs[index];
  slab->init(sizeClass);
  slab->records = nullptr;
  if (s.options.captureStacks && !attachRecords(s, slab)) {
    slab->deactivate();
    // Its pages are as they were: nothing was written to them.
    returnFreeSlab(s, chunk, index, hadPages);
    return nullptr;
  }
  poisonBytes(slab->start, kSlabSize);
  s.activeSlabs++;
  linkSlab(s.classes[sizeClass], slab);
  return slab;
}

// Gives an empty slab (in no list) back to its chunk, its pages kept for
// reuse within the bounds.
void releaseSlab(State& s, Slab* slab) {
  detachRecords(s, slab);
  slab->deactivate();
  s.activeSlabs--;
  Chunk* chunk = Chunk::containing(slab);
  returnFreeSlab(s, chunk, static_cast<size_t>(slab - chunk->slabs), true);
  holdRetainedBounds(s);
}

// The slab to take the next block of `sizeClass` from: the first one with
// room, else the kept empty one, else a fresh one.
Slab* slabWithRoom(State& s, size_t sizeClass) {
  SizeClassState& c = s.classes[sizeClass];
  if (c.withRoom != nullptr) return c.withRoom;
  if (c.keptEmpty != nullptr) {
    Slab* slab = c.keptEmpty;
    c.keptEmpty = slab->next;
    if (c.keptCount-- > 1) s.keptExtraSlabs--;
    linkSlab(c, slab);
    return slab;
  }
  return acquireSlab(s, sizeClass);
}

// A slab has just become empty: keep it ready for its class when it is
// the class's first empty one or the shared reserve has room; else let it
// go.
void slabBecameEmpty(State& s, Slab* slab) {
  SizeClassState& c = s.classes[slab->classIndex];
  unlinkSlab(c, slab);
  if (c.keptCount > 0 && s.keptExtraSlabs == kMaxExtraKeptSlabs) {
    releaseSlab(s, slab);
    return;
  }
  if (c.keptCount > 0) s.keptExtraSlabs++;
  c.keptCount++;
  slab->next = c.keptEmpty;
  c.keptEmpty = slab;
}

// ---- blocks ----------------------------------------------------------------

void recordAllocation(BlockRecord& record, size_t len, const void* caller) {
  record.length = static_cast<uint32_t>(len);
  record.frameCount = captureFrom(caller, record.frames, kStackDepth, false);
}

void* allocSmall(State& s, size_t sizeClass, size_t len, const void* caller) {
  Slab* slab = slabWithRoom(s, sizeClass);
  if (slab == nullptr) return nullptr;
  size_t slot = slab->takeSlot();
  if (slab->isFull()) unlinkSlab(s.classes[sizeClass], slab);
  char* block = slab->slotAddress(slot);
  if (slab->records != nullptr) recordAllocation(slab->records[slot], len, caller);
  unpoisonBytes(block, len);
  return block;
}

// A cached mapping that holds `mapped` bytes without wasting more than
// half of it, taken out of the cache; null when none fits.
char* takeCachedMapping(State& s, size_t& mapped, size_t alignment) {
  if (alignment > kPageSize) return nullptr;
  gpa::CachedMapping* best = nullptr;
  for (gpa::CachedMapping& entry : s.largeCache) {
    if (entry.memory == nullptr || entry.mappedLength < mapped ||
        entry.mappedLength / 2 > mapped) {
      continue;
    }
    if (best == nullptr || entry.mappedLength < best->mappedLength) best = &entry;
  }
  if (best == nullptr) return nullptr;
  auto* block = static_cast<char*>(best->memory);
  mapped = best->mappedLength;
  s.largeCacheBytes -= mapped;
  *best = gpa::CachedMapping{};
  unpoisonBytes(block, mapped);
  return block;
}

// Unmaps a cached mapping and empties its entry.
void dropCachedMapping(State& s, gpa::CachedMapping& entry) {
  s.largeCacheBytes -= entry.mappedLength;
  unmapPages(entry.memory, entry.mappedLength);
  entry = gpa::CachedMapping{};
}

// Unmaps the cached mapping released longest ago (the cache is not empty).
void evictStalestMapping(State& s) {
  gpa::CachedMapping* stalest = nullptr;
  for (gpa::CachedMapping& entry : s.largeCache) {
    if (entry.memory == nullptr) continue;
    if (stalest == nullptr || entry.releasedAt < stalest->releasedAt) stalest = &entry;
  }
  invariant(stalest != nullptr, "no cached mapping to evict");
  dropCachedMapping(s, *stalest);
}

// An empty cache entry with room for `mapped` more bytes, made by
// unmapping the mappings released longest ago while there is none.
gpa::CachedMapping& makeCacheRoom(State& s, size_t mapped) {
  for (;;) {
    if (s.largeCacheBytes + mapped <= gpa::kLargeCacheBytes) {
      for (gpa::CachedMapping& entry : s.largeCache) {
        if (entry.memory == nullptr) return entry;
      }
    }
    evictStalestMapping(s);
  }
}

// Unmaps the cached mappings that no block has taken since the previous
// call (their stamps are older than its mark).
void releaseStaleMappings(State& s) {
  for (gpa::CachedMapping& entry : s.largeCache) {
    if (entry.memory != nullptr && entry.releasedAt <= s.largeCacheMark) {
      dropCachedMapping(s, entry);
    }
  }
  s.largeCacheMark = s.largeCacheReleases;
}

// Keeps a released mapping for reuse, in place of the mappings released
// longest ago when the cache is full (those are unmapped): the cache holds
// what the current workload releases, not what an earlier one left.
// False when the mapping is too large to keep and the caller must unmap it.
bool cacheMapping(State& s, void* memory, size_t mapped) {
  if (mapped > gpa::kLargeCacheMaxMapping) return false;
  gpa::CachedMapping& entry = makeCacheRoom(s, mapped);
  entry = gpa::CachedMapping{memory, mapped, ++s.largeCacheReleases};
  s.largeCacheBytes += mapped;
  poisonBytes(memory, mapped);
  return true;
}

void* allocLarge(State& s, size_t len, size_t alignment, const void* caller) {
  if (len > kMaxLength) return nullptr;
  size_t mapped = roundUpTo(len, kPageSize);
  char* block = takeCachedMapping(s, mapped, alignment);
  if (block == nullptr) block = static_cast<char*>(mapPages(mapped, alignment));
  if (block == nullptr) return nullptr;
  LargeBlock* entry = s.large.insert(reinterpret_cast<uintptr_t>(block));
  if (entry == nullptr) {
    if (!cacheMapping(s, block, mapped)) unmapPages(block, mapped);
    return nullptr;
  }
  entry->length = len;
  entry->mappedLength = mapped;
  if (s.options.captureStacks) {
    entry->frameCount = captureFrom(caller, entry->frames, kStackDepth, false);
  }
  poisonBytes(block + len, mapped - len);
  s.largeMappedBytes += mapped;
  return block;
}

// Out of line, so that the short allocation path needs no saved registers.
[[gnu::noinline]] void* allocate(State& s, size_t len, size_t alignment, const void* caller) {
  invariant(alignment != 0 && (alignment & (alignment - 1)) == 0,
            "allocation alignment is not a power of two");
  if (len == 0) len = 1;
  int sizeClass = classIndexFor(len, alignment);
  void* block = sizeClass == kNoClass
                    ? allocLarge(s, len, alignment, caller)
                    : allocSmall(s, static_cast<size_t>(sizeClass), len, caller);
  if (block != nullptr) {
    s.liveBlocks++;
    s.liveBytes += len;
  }
  return block;
}

// Whether `chunk` is one of ours.  Blocks released together were mostly
// allocated together, so the chunk that the last lookup found is checked
// before the table; a chunk found in the table becomes that chunk.
bool isOurChunk(State& s, Chunk* chunk) {
  if (chunk == s.recentChunk) return true;
  if (s.chunks.find(reinterpret_cast<uintptr_t>(chunk)) == nullptr) return false;
  s.recentChunk = chunk;
  return true;
}

Found locate(State& s, const void* memory) {
  Found found;
  Chunk* chunk = Chunk::containing(memory);
  if (isOurChunk(s, chunk)) {
    size_t index = chunk->slabIndexOf(memory);
    Slab* slab = &chunk->slabs[index];
    if (index == 0 || !slab->isActive()) return found;
    // Offsets within a slab fit 32 bits, and 32-bit division is quicker.
    auto offset = static_cast<uint32_t>(static_cast<const char*>(memory) - slab->start);
    uint32_t slot = slotOfOffset(offset, slab->classIndex);
    if (slot * slab->slotBytes != offset || slot >= slab->slotCount) return found;
    return Found{Found::Kind::slot, slab, slot, nullptr};
  }
  LargeBlock* block = s.large.find(reinterpret_cast<uintptr_t>(memory));
  if (block != nullptr) return Found{Found::Kind::large, nullptr, 0, block};
  return found;
}

// Finds the block at `memory` and checks that it is held with `len` bytes
// (and `alignment`); reports and gives false when it is not.
bool findHeld(State& s, const char* operation, const void* memory, size_t len,
              size_t alignment, const void* caller, Found& found) {
  if (len == 0) len = 1;
  found = locate(s, memory);
  Misuse misuse;
  if (found.kind == Found::Kind::foreign) {
    misuse = Misuse::foreign;
  } else if (found.kind == Found::Kind::large) {
    if (found.block->length == len) return true;
    misuse = Misuse::wrongLength;
  } else if (!found.slab->isUsed(found.slot)) {
    misuse = Misuse::notHeld;
  } else {
    const BlockRecord* record =
        found.slab->records != nullptr ? &found.slab->records[found.slot] : nullptr;
    bool fits = record != nullptr ? record->length == len
                                  : classIndexFor(len, alignment) == found.slab->classIndex;
    if (fits) return true;
    misuse = Misuse::wrongLength;
  }
  reportMisuse(misuse, operation, memory, len, found, caller);
  s.invalid++;
  return false;
}

void freeSmall(State& s, Slab* slab, size_t slot, const void* caller) {
  poisonBytes(slab->slotAddress(slot), slab->slotBytes);
  if (slab->records != nullptr) {
    BlockRecord& record = slab->records[slot];
    record.frameCount = captureFrom(caller, record.frames, kStackDepth, false);
  }
  bool wasFull = slab->isFull();
  slab->releaseSlot(slot);
  if (wasFull) linkSlab(s.classes[slab->classIndex], slab);
  if (slab->isEmpty()) slabBecameEmpty(s, slab);
}

void freeLarge(State& s, LargeBlock* block) {
  s.largeMappedBytes -= block->mappedLength;
  void* memory = reinterpret_cast<void*>(block->key);
  if (!cacheMapping(s, memory, block->mappedLength)) unmapPages(memory, block->mappedLength);
  s.large.erase(block);
}

// Releases a block that `findHeld` has found held with `len` bytes.
void freeFound(State& s, const Found& found, size_t len, const void* caller) {
  if (len == 0) len = 1;
  if (found.kind == Found::Kind::large) {
    freeLarge(s, found.block);
  } else {
    freeSmall(s, found.slab, found.slot, caller);
  }
  s.liveBlocks--;
  s.liveBytes -= len;
}

// ---- changing a block's length in place --------------------------------------

bool resizeLarge(State& s, LargeBlock* block, size_t newLen) {
  if (newLen > kMaxLength) return false;
  auto* memory = reinterpret_cast<char*>(block->key);
  size_t mapped = roundUpTo(newLen, kPageSize);
  if (mapped < block->mappedLength && block->mappedLength <= gpa::kLargeCacheMaxMapping) {
    // A buffer handed over at its exact length: keep the spare pages
    // mapped, since unmapping them costs a TLB shootdown and the whole
    // mapping goes to the reuse cache when the block is released.
    mapped = block->mappedLength;
  } else if (mapped < block->mappedLength) {
    unmapPages(memory + mapped, block->mappedLength - mapped);
  } else if (mapped > block->mappedLength &&
             remapPages(memory, block->mappedLength, mapped, false) == nullptr) {
    return false;
  }
  s.largeMappedBytes = s.largeMappedBytes - block->mappedLength + mapped;
  block->mappedLength = mapped;
  block->length = newLen;
  unpoisonBytes(memory, mapped);
  poisonBytes(memory + newLen, mapped - newLen);
  return true;
}

bool resizeSmall(Slab* slab, size_t slot, size_t alignment, size_t newLen) {
  if (classIndexFor(newLen, alignment) != slab->classIndex) return false;
  if (slab->records != nullptr) slab->records[slot].length = static_cast<uint32_t>(newLen);
  char* block = slab->slotAddress(slot);
  poisonBytes(block, slab->slotBytes);
  unpoisonBytes(block, newLen);
  return true;
}

// Changes the length of a block that `findHeld` found held with `oldLen`.
bool resizeFound(State& s, const Found& found, size_t oldLen, size_t alignment, size_t newLen) {
  if (oldLen == 0) oldLen = 1;
  if (newLen == 0) newLen = 1;
  bool done = found.kind == Found::Kind::large
                  ? resizeLarge(s, found.block, newLen)
                  : resizeSmall(found.slab, found.slot, alignment, newLen);
  if (done) s.liveBytes = s.liveBytes - oldLen + newLen;
  return done;
}

// Moves a large block that stays large to a new length without copying
// its pages; null when the kernel cannot.
void* moveLarge(State& s, LargeBlock* block, size_t newLen) {
  if (newLen > kMaxLength) return nullptr;
  size_t mapped = roundUpTo(newLen, kPageSize);
  void* moved = remapPages(reinterpret_cast<void*>(block->key), block->mappedLength, mapped, true);
  if (moved == nullptr) return nullptr;
  LargeBlock kept = *block;
  s.large.erase(block);
  // The erase made room: this insert never needs to grow the table.
  LargeBlock* entry = s.large.insert(reinterpret_cast<uintptr_t>(moved));
  *entry = kept;
  entry->key = reinterpret_cast<uintptr_t>(moved);
  s.largeMappedBytes = s.largeMappedBytes - kept.mappedLength + mapped;
  entry->mappedLength = mapped;
  entry->length = newLen;
  unpoisonBytes(moved, mapped);
  poisonBytes(static_cast<char*>(moved) + newLen, mapped - newLen);
  return moved;
}

// ---- the Allocator table: quick paths ------------------------------------------
//
// Most blocks of the program are short (words, their copies, small trie
// tables) and live briefly (a search makes and releases thousands), so a
// block of at most 256 bytes with no special alignment takes a short path
// when stack capture is off: its class is its length in 16-byte steps, it
// comes from the class's first slab with room, and a release of a block
// in the chunk of the last lookup (the last chunk that a release, resize
// or remap on the general way found in the chunk table) is checked (held,
// of that class) without the chunk table.  Everything else, and every case the short
// path cannot settle, goes the general way, with the same checks and
// reports.

// The short paths' class for a block of `len` bytes aligned to
// `alignment`, or kNoClass when the block goes the general way.
int shortPathClass(const State& s, size_t len, size_t alignment) {
  const size_t sizeClass = (len - 1) / kSmallStep;
  if (sizeClass >= kSmallLimit / kSmallStep || alignment > kSmallStep ||
      (alignment & (alignment - 1)) != 0 || !s.quickPaths) {
    return kNoClass;
  }
  return static_cast<int>(sizeClass);
}

// The general release, out of line like `allocate`.
[[gnu::noinline]] void releaseFrom(State& s, void* memory, size_t len, size_t alignment,
                                   const void* caller) {
  Found found;
  if (findHeld(s, "release", memory, len, alignment, caller, found)) {
    freeFound(s, found, len, caller);
  }
}

// An allocation has filled `slab`: it leaves its class's list; gives
// `block` back for the caller to return.  (The rare turns of a slab's
// count are handled out of the short paths, by calls made last.)
[[gnu::noinline]] void* slabFilled(SizeClassState& c, Slab* slab, void* block) {
  unlinkSlab(c, slab);
  return block;
}

// (The two counters are kept as plain scalar updates: paired into one
// vector update they cost more than they save on these short paths.)
[[gnu::optimize("no-tree-slp-vectorize")]] void* gpaAlloc(void* ctx, size_t len,
                                                           size_t alignment) {
  State& s = *static_cast<State*>(ctx);
  const int sizeClass = shortPathClass(s, len, alignment);
  Slab* slab = sizeClass == kNoClass ? nullptr : s.classes[sizeClass].withRoom;
  if (slab == nullptr) [[unlikely]] {
    return allocate(s, len, alignment, __builtin_return_address(0));
  }
  SizeClassState& c = s.classes[sizeClass];
  char* block = slab->slotAddress(slab->takeSlot());
  unpoisonBytes(block, len);
  s.liveBlocks++;
  s.liveBytes += len;
  if (slab->isFull()) [[unlikely]] return slabFilled(c, slab, block);
  return block;
}

bool gpaResize(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  State& s = *static_cast<State*>(ctx);
  Found found;
  if (!findHeld(s, "resize", memory, oldLen, alignment, __builtin_return_address(0), found)) {
    return false;
  }
  return resizeFound(s, found, oldLen, alignment, newLen);
}

void* gpaRemap(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  State& s = *static_cast<State*>(ctx);
  const void* caller = __builtin_return_address(0);
  Found found;
  if (!findHeld(s, "remap", memory, oldLen, alignment, caller, found)) return nullptr;
  if (resizeFound(s, found, oldLen, alignment, newLen)) return memory;
  if (found.kind == Found::Kind::large && alignment <= kPageSize &&
      classIndexFor(newLen, alignment) == kNoClass) {
    void* moved = moveLarge(s, found.block, newLen);
    if (moved != nullptr) s.liveBytes = s.liveBytes - oldLen + newLen;
    return moved;
  }
  void* fresh = allocate(s, newLen, alignment, caller);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, memory, oldLen < newLen ? oldLen : newLen);
  // The allocation may have grown the large-block table: find again.
  findHeld(s, "remap", memory, oldLen, alignment, caller, found);
  freeFound(s, found, oldLen, caller);
  return fresh;
}

// The slab holding a block at `address` of `sizeClass` (its slot in
// `slot`) when the block lies in the chunk of the last lookup and is held
// there; null when the general path must decide.  Slabs sit at
// 64 KiB boundaries inside 4 MiB-aligned chunks, so the slab and the
// offset in it are bits of the address.
[[gnu::always_inline]] inline Slab* quickHeldSlab(State& s, uintptr_t address, size_t sizeClass,
                                                   uint32_t& slot) {
  if ((address & ~(kChunkSize - 1)) != reinterpret_cast<uintptr_t>(s.recentChunk)) return nullptr;
  // Slab 0 holds the chunk's header and is never active (its tag is 0).
  Slab* slab = &s.recentChunk->slabs[(address / kSlabSize) % kSlabsPerChunk];
  const auto offset = static_cast<uint32_t>(address % kSlabSize);
  slot = slotOfOffset(offset, sizeClass);
  if (slab->quickTag != sizeClass + 1 || slot * slab->slotBytes != offset ||
      slot >= slab->slotCount || !slab->isUsed(slot)) {
    return nullptr;
  }
  return slab;
}

// A release has changed a slab's count from `oldCount`: it was full, or
// is now empty.  Rare; called last, so the short path keeps nothing alive
// across a call.
[[gnu::noinline]] void slabCountTurned(State& s, Slab* slab, uint16_t oldCount) {
  if (oldCount == slab->slotCount) linkSlab(s.classes[slab->classIndex], slab);
  if (oldCount == 1) slabBecameEmpty(s, slab);
}

[[gnu::optimize("no-tree-slp-vectorize")]] void gpaFree(void* ctx, void* memory, size_t len,
                                                         size_t alignment) {
  State& s = *static_cast<State*>(ctx);
  const int sizeClass = shortPathClass(s, len, alignment);
  uint32_t slot;
  Slab* slab = sizeClass == kNoClass
                   ? nullptr
                   : quickHeldSlab(s, reinterpret_cast<uintptr_t>(memory),
                                   static_cast<size_t>(sizeClass), slot);
  if (slab == nullptr) [[unlikely]] {
    return releaseFrom(s, memory, len, alignment, __builtin_return_address(0));
  }
  poisonBytes(memory, slab->slotBytes);
  const uint16_t count = slab->usedCount;
  slab->releaseSlot(slot);
  s.liveBlocks--;
  s.liveBytes -= len;
  if (count == slab->slotCount || count == 1) [[unlikely]] slabCountTurned(s, slab, count);
}

constexpr Allocator::VTable kVTable{gpaAlloc, gpaResize, gpaRemap, gpaFree};

// ---- tear-down -----------------------------------------------------------------

void releaseAllMemory(State& s) {
  s.large.forEach([&](LargeBlock& block) {
    unmapPages(reinterpret_cast<void*>(block.key), block.mappedLength);
  });
  s.chunks.forEach([&](ChunkEntry& entry) {
    auto* chunk = reinterpret_cast<Chunk*>(entry.key);
    for (Slab& slab : chunk->slabs) {
      if (slab.isActive()) detachRecords(s, &slab);
    }
    unmapPages(chunk, kChunkSize);
  });
  for (gpa::CachedMapping& entry : s.largeCache) {
    if (entry.memory != nullptr) unmapPages(entry.memory, entry.mappedLength);
    entry = gpa::CachedMapping{};
  }
  s.largeCacheBytes = 0;
  s.recentChunk = nullptr;
  s.chunksWithFreeSlabs = s.keptChunks = s.freeChunks = nullptr;
  s.freeChunkCount = 0;
  s.keptSlabs = s.keptLow = 0;
  s.large.release();
  s.chunks.release();
  s.tornDown = true;
}

}  // namespace

GeneralPurposeAllocator::GeneralPurposeAllocator() : GeneralPurposeAllocator(Options{}) {}

GeneralPurposeAllocator::GeneralPurposeAllocator(Options options) {
  void* memory = mapPages(roundUpTo(sizeof(State), kPageSize), kPageSize);
  if (memory == nullptr) {
    invariantFailed("no memory for the allocator's own state", std::source_location::current());
  }
  state_ = new (memory) State();
  state_->options = options;
  state_->quickPaths = !options.captureStacks;
}

GeneralPurposeAllocator::~GeneralPurposeAllocator() {
  if (!state_->tornDown) releaseAllMemory(*state_);
  state_->~State();
  unmapPages(state_, roundUpTo(sizeof(State), kPageSize));
}

Allocator GeneralPurposeAllocator::allocator() { return Allocator{state_, &kVTable}; }

bool GeneralPurposeAllocator::deinit() {
  if (state_->tornDown) return false;
  bool leaked = reportLeaks(*state_);
  releaseAllMemory(*state_);
  return leaked;
}

size_t GeneralPurposeAllocator::liveBlocks() const { return state_->liveBlocks; }
size_t GeneralPurposeAllocator::liveBytes() const { return state_->liveBytes; }
size_t GeneralPurposeAllocator::invalidFrees() const { return state_->invalid; }

GeneralPurposeAllocator::Usage GeneralPurposeAllocator::usage() const {
  const State& s = *state_;
  size_t headers = s.chunks.size() * roundUpTo(sizeof(Chunk), kPageSize);
  size_t tables = s.chunks.storageBytes() + s.large.storageBytes();
  return Usage{(s.activeSlabs) * kSlabSize, s.largeMappedBytes, s.largeCacheBytes,
               headers + tables + s.recordBytes + roundUpTo(sizeof(State), kPageSize),
               s.keptSlabs * kSlabSize};
}

bool GeneralPurposeAllocator::releaseUnused() {
  State& s = *state_;
  if (s.tornDown) return false;
  // What stayed unused over the whole window goes back, or over the last
  // interval once the allocator has been idle in it (no slab taken): a
  // load that swings from one second to the next does not give back in
  // one second what it takes again in the next (gpa_state.h).
  size_t unused = s.keptLow < s.keptSlabs ? s.keptLow : s.keptSlabs;
  if (s.slabTakenSinceRelease) {
    for (size_t low : s.keptLowBefore) unused = low < unused ? low : unused;
  }
  // Giving back costs the loop a system call and a TLB flush per chunk or
  // run: at most kMaxReleasedSlabs go per call, so that a call after a
  // large release does not stall the loop for long; the rest go at the
  // next calls.
  if (unused > kMaxReleasedSlabs) unused = kMaxReleasedSlabs;
  s.keptLowBefore[s.keptLowNext] = s.keptLow;
  s.keptLowNext = (s.keptLowNext + 1) % std::size(s.keptLowBefore);
  // The slabs given back were unused in every interval counted: none of
  // them is among the fewest kept any more.
  for (size_t& low : s.keptLowBefore) low = low > unused ? low - unused : 0;
  giveBack(s, unused, false);
  s.keptLow = s.keptSlabs;
  s.slabTakenSinceRelease = false;
  releaseStaleMappings(s);
  return s.keptSlabs != 0 || s.largeCacheBytes != 0;
}

}  // namespace morvane
