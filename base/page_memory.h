// Memory taken straight from the kernel in whole pages, for the
// general-purpose allocator and its bookkeeping.
//
// Nothing here goes through an `Allocator` or the C library's malloc: the
// allocator builds on these calls.  Every mapping is anonymous, private,
// readable and writable, and zero-filled when first touched.  The caller
// owns a mapping until it hands it back with `unmapPages` (same address and
// length).
//
// Sanitizer builds: the address sanitizer does not see blocks carved out
// of these pages, so the allocator marks the bytes that no block covers as
// poisoned (`poisonBytes`) and a block's own bytes as usable again
// (`unpoisonBytes`).  A stray read or write by program code into a released
// block is then reported at once.  Both calls do nothing in other builds.
// A mapping is unpoisoned before it is unmapped, so that whatever the
// kernel places at the same address later starts clean.
//
// Each calling thread counts its calls (`pageCallCounts`): every one is a
// system call, and an unmap or discard also a TLB flush, so tests of the
// allocator check that steady work makes none, without timing anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane {

inline constexpr size_t kPageSize = 4096;

inline constexpr size_t roundUpTo(size_t n, size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// `len` bytes (a multiple of the page size) whose address is a multiple of
// `alignment` (a power of two, at least the page size); null when the
// kernel refuses.
void* mapPages(size_t len, size_t alignment);

// Returns a mapping (or the page-aligned tail of one) to the kernel.
void unmapPages(void* memory, size_t len);

// Grows or shrinks a mapping, moving it only when `mayMove`; null when
// that is not possible (the mapping is then unchanged).
void* remapPages(void* memory, size_t oldLen, size_t newLen, bool mayMove);

// Gives the pages' contents back to the kernel while keeping the range
// mapped: resident memory drops, and the pages read as zero when touched
// again.  Each call (and each unmap) costs a system call and a TLB flush
// besides the pages it frees: callers give back neighbouring ranges in
// one call.
void discardPages(void* memory, size_t len);

// The calls above made by the calling thread since it started, by kind
// (those the kernel refuses included: they cost the system call all the
// same).  Plain per-thread counters: counting costs next to nothing
// beside the call.
struct PageCallCounts {
  uint64_t maps = 0;
  uint64_t unmaps = 0;
  uint64_t remaps = 0;
  uint64_t discards = 0;

  bool operator==(const PageCallCounts&) const = default;
};
PageCallCounts pageCallCounts();

#if defined(__SANITIZE_ADDRESS__)
void poisonBytes(const void* memory, size_t len);
void unpoisonBytes(const void* memory, size_t len);
#else
inline void poisonBytes(const void*, size_t) {}
inline void unpoisonBytes(const void*, size_t) {}
#endif

}  // namespace morvane
