// The inner state of the general-purpose allocator (gpa.h), shared by its
// block operations (gpa.cpp) and its reports (gpa_report.cpp).
//
// Ownership: the state owns every chunk in `chunks`, every large block in
// `large`, every mapping in `largeCache`, the stack records of its slabs,
// and the pages of both tables.
// It lives in pages of its own, mapped by the allocator's constructor.
//
//   classes[i].withRoom -> Slab <-> Slab <-> ...   (slabs of class i with a free slot)
//   classes[i].keptEmpty -> Slab -> Slab ...       (empty slabs kept ready)
//   chunksWithFreeSlabs -> Chunk <-> Chunk ...     (chunks with a free slab)
//   undiscardedChunks: [Chunk*, ...]               (chunks with free slabs whose
//                                                   pages are still there)
//   chunks: address table of every mapped chunk    (to recognise our pointers)
//   large:  address table of every large block     (address -> lengths, stack)
//   largeCache: released large mappings kept mapped (address, length, stamp)
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/gpa.h"
#include "base/gpa_address_table.h"
#include "base/gpa_slab.h"

namespace morvane {

namespace gpa {

struct SizeClassState {
  Slab* withRoom = nullptr;   // linked through Slab::prev/next
  Slab* keptEmpty = nullptr;  // linked through Slab::next
  size_t keptCount = 0;       // slabs in keptEmpty
};

struct ChunkEntry {
  uintptr_t key;  // the chunk's address
};

struct LargeBlock {
  uintptr_t key;  // the block's address
  size_t length;
  size_t mappedLength;
  uint32_t frameCount;
  void* frames[kStackDepth];
};

// Empty slabs kept mapped and ready: every class keeps its last one, and
// up to 16 more (1 MiB) are kept over all classes.  They spare a
// discard-and-fault cycle when use hovers around slab boundaries, or when
// a burst of blocks of many sizes (a prefix search copying paths of every
// length) comes and goes again and again.
inline constexpr size_t kMaxExtraKeptSlabs = 16;

// Emptied slabs that go back to their chunk keep their pages for a while:
// a slab taken again before they are given back needs no fault, a chunk
// whose slabs all become free is unmapped whole with no discard of its
// slabs first, and when more than kMaxUndiscardedSlabs (4 MiB) keep their
// pages, every run of neighbouring ones is discarded with one call.  Each
// call costs a system call and a TLB flush on top of the pages it frees:
// slab by slab, releasing 1 GiB of 8 KB blocks took twice as long.
inline constexpr size_t kMaxUndiscardedSlabs = 64;

// Released large mappings kept for reuse.  A reply of tens of KiB is
// allocated and released for every request that produces one; mapping and
// unmapping it each time costs a page-table update and a TLB shootdown
// per request.  A large block is served from the smallest cached mapping
// that holds it without wasting more than half of it.  The cache is
// bounded in entries and bytes, so resident memory still follows use; a
// mapping released into a full cache takes the place of those released
// longest ago, which are unmapped.  A mapping that serves a block leaves
// the cache while the block lives and comes back with a fresh stamp, so
// the cache follows the current workload: the 2 MiB mappings that a few
// whole-dictionary replies left behind give way to the mid-size replies
// that come after, instead of keeping them out for good (each of which
// would then map and unmap its pages).  Mappings over 2 MiB are never
// kept.
inline constexpr size_t kLargeCacheEntries = 128;
inline constexpr size_t kLargeCacheBytes = 16u << 20;
inline constexpr size_t kLargeCacheMaxMapping = 2u << 20;

struct CachedMapping {
  void* memory = nullptr;  // null: the entry is empty
  size_t mappedLength = 0;
  uint64_t releasedAt = 0;  // the cache's release count when it came in
};

// Where a pointer handed back to the allocator points.
struct Found {
  enum class Kind { slot, large, foreign } kind = Kind::foreign;
  Slab* slab = nullptr;
  size_t slot = 0;
  LargeBlock* block = nullptr;
};

// What is wrong with a release or resize.
enum class Misuse { foreign, notHeld, wrongLength };

}  // namespace gpa

struct GeneralPurposeAllocator::State {
  Options options;
  gpa::SizeClassState classes[gpa::kClassCount];
  gpa::Chunk* chunksWithFreeSlabs = nullptr;
  gpa::Chunk* spareChunk = nullptr;  // every slab free, kept mapped
  // In `chunks`: the last of them in which a release, resize or remap
  // looked up a block (the short release path checks it first).
  gpa::Chunk* recentChunk = nullptr;
  // Short paths for small blocks (gpa.cpp): only without stack capture,
  // since they record no stacks.
  bool quickPaths = false;
  gpa::AddressTable<gpa::ChunkEntry> chunks;
  gpa::AddressTable<gpa::LargeBlock> large;
  gpa::CachedMapping largeCache[gpa::kLargeCacheEntries];
  size_t largeCacheBytes = 0;
  uint64_t largeCacheReleases = 0;  // mappings ever put in the cache
  size_t keptExtraSlabs = 0;  // kept beyond the first of each class
  size_t activeSlabs = 0;
  // Free slabs whose pages are still there, and the chunks that hold them
  // (a chunk is listed while its undiscardedSlabs mask is not empty).
  size_t undiscardedSlabs = 0;
  gpa::Chunk* undiscardedChunks[gpa::kMaxUndiscardedSlabs + 1] = {};
  size_t undiscardedChunkCount = 0;
  size_t largeMappedBytes = 0;
  size_t recordBytes = 0;
  size_t liveBlocks = 0;
  size_t liveBytes = 0;
  size_t invalid = 0;
  bool tornDown = false;
};

namespace gpa {

// Captures the current stack from `caller` (a return address in the
// allocator's caller) outwards; returns the number of frames kept.  The
// quick walk of frame pointers serves the records of every block; a
// report, rare, takes the thorough walk that also crosses code without
// frame pointers.
uint32_t captureFrom(const void* caller, void** frames, size_t capacity, bool thorough);

// Writes one "error(gpa): " line for every block still held; true when
// there was one.
bool reportLeaks(GeneralPurposeAllocator::State& s);

// Reports a release/resize/remap (`operation`) of `memory` with `len`
// bytes that does not match a held block, with the stack from `caller`.
void reportMisuse(Misuse misuse, const char* operation, const void* memory, size_t len,
                  const Found& found, const void* caller);

}  // namespace gpa

}  // namespace morvane
