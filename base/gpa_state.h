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
//   chunksWithFreeSlabs -> Chunk <-> Chunk ...     (chunks in use with a free slab)
//   keptChunks -> Chunk <-> Chunk ...              (those of them with a free slab
//                                                   that keeps its pages)
//   freeChunks -> Chunk <-> Chunk ...              (wholly free chunks, still mapped)
//   chunks: address table of every mapped chunk    (to recognise our pointers)
//   large:  address table of every large block     (address -> lengths, stack)
//   largeCache: released large mappings kept mapped (address, length, stamp)
//
// A chunk's list follows from its masks: wholly free -> freeChunks; some
// slabs free -> chunksWithFreeSlabs, and keptChunks too while one of its
// free slabs keeps its pages; none free -> no list.  A wholly free chunk
// (but a fresh one, until its first slab is taken) has a free slab that
// keeps its pages: the slab whose release freed the chunk keeps them, and
// giving back discards slabs of a wholly free chunk only while it holds
// more of them than are still to be given back.
//
// What is kept for reuse, and its bounds:
//   - the kept empty slabs of the classes: at most kClassCount + 16 slabs
//     (5 MiB), kept for good;
//   - free slabs that keep their pages (`keptSlabs`), in chunks in use or
//     wholly free: at most kMaxRetainedBytes (128 MiB);
//   - the headers of the wholly free chunks, which stay mapped: at most
//     kMaxFreeChunks (32) of 40 KiB;
//   - released large mappings: at most kLargeCacheBytes (16 MiB).
// In all under 151 MiB of pages beyond the blocks held.  The last three
// go back on the clock of `releaseUnused` (gpa.cpp): while slabs are
// taken, each call gives back the free slabs that no allocation drew on
// over the last kReleaseWindow intervals; a call after an interval in
// which no slab was taken gives back all that was unused in it; cached
// mappings go once no block took them for an interval.  One call gives
// back at most kMaxReleasedSlabs.  So all of it is gone at most five
// calls after use stops (two when at most 32 MiB is kept).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/gpa.h"
#include "base/gpa_address_table.h"
#include "base/gpa_slab.h"
#include "base/page_memory.h"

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

// Emptied slabs that go back to their chunk keep their pages for reuse:
// a slab taken again needs no page faults, and a chunk whose slabs all
// become free stays mapped.  Under a server's steady load (dozens of
// replies of a few MiB built of 16 KiB blocks, alive at once and released
// all the time) giving those pages back at once made every request
// discard, unmap, map and fault in again, and each discard and unmap
// costs a system call and a TLB flush on every CPU; on a virtual machine
// those flushes took half the server's time.  So the pages stay, up to
// kMaxRetainedBytes, and go back on a clock (`releaseUnused`): each call
// gives back what no allocation drew on over the last kReleaseWindow
// intervals between calls (the fewest slabs kept at any time in them), or
// over the last interval alone once no slab at all was taken in it (the
// allocator is idle): a load whose need swings from second to second
// keeps what its peaks take, and an idle allocator gives everything back
// at the next call.  Wholly free chunks go first (one unmap each), then
// runs of neighbouring free slabs (one discard each).  A release past the
// bound gives back at once, the same way, until a chunk's worth
// (kRetainedSlack) is free under the bound, so that a load just over it
// gives back once per 4 MiB released rather than once per slab.
inline constexpr size_t kMaxRetainedBytes = size_t{128} << 20;
inline constexpr size_t kMaxRetainedSlabs = kMaxRetainedBytes / kSlabSize;
inline constexpr size_t kReleaseWindow = 5;
// The most that one call of `releaseUnused` gives back: 32 MiB, which
// takes the kernel about 2 ms (8 chunks unmapped), so the whole reserve
// goes back over four calls rather than in one call of about 7 ms.
inline constexpr size_t kMaxReleasedSlabs = (size_t{32} << 20) / kSlabSize;
inline constexpr size_t kRetainedSlack = kSlabsPerChunk;
// Wholly free chunks kept mapped, each with at least one slab that keeps
// its pages: as many as the bound can fill, so that chunks each holding
// a few such slabs cannot keep hundreds of headers mapped.
inline constexpr size_t kMaxFreeChunks = kMaxRetainedBytes / kChunkSize;
static_assert(roundUpTo(sizeof(Chunk), kPageSize) <= 40 * 1024,
              "the bound on what is kept (gpa.h) counts 40 KiB per free chunk's header");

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
// would then map and unmap its pages).  A mapping that no block takes
// between two calls of `releaseUnused` is unmapped by the second.
// Mappings over 2 MiB are never kept.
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
  gpa::Chunk* chunksWithFreeSlabs = nullptr;  // linked through Chunk::prev/next
  gpa::Chunk* keptChunks = nullptr;           // linked through Chunk::keptPrev/keptNext
  gpa::Chunk* freeChunks = nullptr;           // linked through Chunk::prev/next
  size_t freeChunkCount = 0;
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
  // largeCacheReleases at the previous `releaseUnused`: a cached mapping
  // with an older stamp has not been taken since.
  uint64_t largeCacheMark = 0;
  size_t keptExtraSlabs = 0;  // kept beyond the first of each class
  size_t activeSlabs = 0;
  // Free slabs whose pages are still there (at most kMaxRetainedSlabs),
  // and the fewest there were since the previous `releaseUnused`: that
  // many went unused over the whole interval.
  size_t keptSlabs = 0;
  size_t keptLow = 0;
  // The fewest kept in each of the last kReleaseWindow - 1 intervals
  // before the current one (oldest overwritten first).
  size_t keptLowBefore[gpa::kReleaseWindow - 1] = {};
  size_t keptLowNext = 0;  // the slot of keptLowBefore to overwrite next
  // Whether a slab was taken for a class since the previous
  // `releaseUnused`: the allocator is still in use.
  bool slabTakenSinceRelease = false;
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
