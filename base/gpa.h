// The general-purpose allocator of the process, with leak checking.
//
// Small blocks (up to 16 KiB) are served from size classes
// (gpa_size_classes.h): each class cuts 64 KiB slabs into equal slots and
// keeps one used-bit per slot (gpa_slab.h), so a block costs no header of
// its own (the caller gives the length back on release, see allocator.h)
// and allocation and release take constant time.  Slabs come from 4 MiB
// chunks mapped from the kernel.  A slab that becomes empty goes back to
// its chunk, except that each class keeps its last empty slab, and up to
// 16 more (1 MiB) are kept in all, so that use hovering around slab
// boundaries does not fault in a slab every time.  A slab back in its
// chunk keeps its pages, and a chunk whose slabs are all free stays
// mapped, for the next slab taken (before any slab without its pages):
// under a steady load, blocks come and go without a system call or a page
// fault.  Up to 128 MiB of free slabs keep their pages so (a release past
// that gives some back at once); what is kept goes back on a clock instead
// (`releaseUnused`).  Giving back goes a chunk or a run of neighbouring
// free slabs per call, never a slab per call, each with its TLB flush
// (gpa_state.h).
// Larger blocks, and blocks aligned more than any class allows, are
// mapped one by one and recorded in a table by address.  Measured on
// 100 000 blocks of 90 bytes: 97.5 bytes of pages per block (the 96-byte
// slot and its share of bookkeeping), against 112 with malloc.
//
//   block -> chunk (address rounded down to 4 MiB, found in the chunk table)
//         -> slab (offset / 64 KiB) -> slot (offset in slab / slot size)
//
// Blocks of up to 256 bytes (most of the program's) take short paths when
// stack capture is off: allocation from the class's first slab with room,
// release with the same checks but without the chunk table when the
// block lies in the chunk of the last lookup (see gpa.cpp).
//
// A released large mapping of up to 2 MiB is kept mapped in a cache of at
// most 128 mappings and 16 MiB, for the next large block (aligned to at
// most a page) that it can hold without wasting more than half of it: a
// reply of tens of KiB per request then costs no mapping and unmapping of
// its pages.  When the cache is full, the mappings released longest ago
// are unmapped to make room, so it holds what the current workload
// releases, not what an earlier one left (see gpa_state.h).
//
// What is kept for reuse follows demand: each call of `releaseUnused`
// (the server makes one a second while it returns true) gives back the
// part of it that no allocation drew on over the last five calls'
// intervals, or over the last interval alone when no slab was taken in
// it: wholly free chunks (unmapped), then free slabs' pages (discarded),
// and cached mappings not taken since the previous call, at most 32 MiB
// of slabs per call.  A steady load so keeps the reserve its peaks need,
// and at most five calls after use stops (two for a reserve of up to
// 32 MiB) nothing is kept but each class's empty slabs.  Bounds on what is kept
// beyond the blocks held: 128 MiB of free slabs' pages, the headers of at
// most 32 wholly free chunks (1.25 MiB), 16 MiB of cached mappings, and
// the classes' empty slabs (80 of 64 KiB, 5 MiB): under 151 MiB in all.
//
// The allocator's own bookkeeping (its state, the tables, the stack
// records) lives in pages mapped for it: no block and no bookkeeping goes
// through malloc.
//
// Blocks are aligned as asked, up to the page size and beyond.
//
// Leak checking: `deinit` writes one line beginning "error(gpa): " for
// every block still held (its address and size, and with stack capture the
// stack of its allocation) and tells the caller whether anything leaked.
// A release, resize or remap of memory the allocator does not hold (a
// foreign pointer, a double release, a length of another size class, or
// with stack capture any other length than the block's) is reported the
// same way, followed by the stack of the faulty call, and otherwise
// ignored: memory is never corrupted by it.
//
// Stack capture (`Options::captureStacks`, on by default in builds
// without NDEBUG) records for every block its exact length and the stack
// of its allocation, and for a released one the stack of its release; it
// costs a frame-pointer walk per call and 72 bytes per slot, so release
// builds leave it off and report a leaked small block's slot size.
//
// Sanitizer builds poison every byte that no live block covers (free
// slots, the tail of a slot past its block's length), so program code that
// touches released memory or runs past a block is caught at once.
//
// One thread: the server has one, and the allocator takes no lock.
#pragma once

#include <cstddef>

#include "base/allocator.h"

namespace morvane {

class GeneralPurposeAllocator {
 public:
#ifdef NDEBUG
  static constexpr bool kCaptureStacksByDefault = false;
#else
  static constexpr bool kCaptureStacksByDefault = true;
#endif

  struct Options {
    // Record the exact length and allocation stack of each block, for the
    // leak report and the reports of invalid releases.
    bool captureStacks = kCaptureStacksByDefault;
  };

  // Memory taken from the kernel, by purpose, in bytes.
  struct Usage {
    size_t slabBytes;         // slabs holding blocks, and the empty ones kept ready
    size_t largeBytes;        // pages of large blocks
    size_t largeCachedBytes;  // released large mappings kept for reuse
    size_t bookkeepingBytes;  // chunk headers, address tables, stack records
    // Free slabs whose pages are kept for reuse, not given back yet (at
    // most kMaxRetainedBytes, gpa_state.h).
    size_t undiscardedBytes;
  };

  GeneralPurposeAllocator();
  explicit GeneralPurposeAllocator(Options options);
  // Releases every page without a report when `deinit` has not run.
  ~GeneralPurposeAllocator();
  GeneralPurposeAllocator(const GeneralPurposeAllocator&) = delete;
  GeneralPurposeAllocator& operator=(const GeneralPurposeAllocator&) = delete;

  // The interface to hand to program code; valid while this object lives
  // and until `deinit`.
  Allocator allocator();

  // Reports every block still held and releases all pages; true when at
  // least one block was still held.  The allocator must not be used after.
  bool deinit();

  size_t liveBlocks() const;
  size_t liveBytes() const;  // the lengths asked for, not the slot sizes
  // Number of invalid releases or resizes reported so far.
  size_t invalidFrees() const;
  Usage usage() const;

  // Gives back the memory kept for reuse (free slabs' pages, wholly free
  // chunks, cached large mappings) that has not been needed since the
  // previous call; true while anything is still kept after the call.
  bool releaseUnused();

  struct State;

 private:
  State* state_;
};

}  // namespace morvane
