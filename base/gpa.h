// The general-purpose allocator of the process, with leak checking.
//
// Blocks are served from size classes: each class carves pages into
// equal slots and keeps one used-bit per slot, so a block costs no header
// of its own (the caller gives the length back on release, see
// allocator.h) and allocation and release are O(1).  Blocks too large for
// any class are taken from the backing allocator one by one and recorded.
//
// Leak checking: `deinit` writes one line beginning "error(gpa): " for
// every block still held (its address and size, and in debug builds the
// stack of its allocation) and tells the caller whether anything leaked.
// A release or resize of memory the allocator does not hold (a foreign
// pointer, a double release, a wrong length) is reported the same way and
// otherwise ignored, instead of corrupting memory.
//
// One thread: the server has one, and the allocator takes no lock.
#pragma once

#include <cstddef>

#include "base/allocator.h"

namespace morvane {

class GeneralPurposeAllocator {
 public:
  struct Options {
    // Record the allocation stack of each block, for the leak report.
    bool captureStacks = false;
  };

  GeneralPurposeAllocator();
  explicit GeneralPurposeAllocator(Options options);
  ~GeneralPurposeAllocator();
  GeneralPurposeAllocator(const GeneralPurposeAllocator&) = delete;
  GeneralPurposeAllocator& operator=(const GeneralPurposeAllocator&) = delete;

  Allocator allocator();

  // Reports every block still held and releases all pages; true when at
  // least one block was still held.  The allocator must not be used after.
  bool deinit();

  size_t liveBlocks() const;
  size_t liveBytes() const;
  // Number of invalid releases or resizes reported so far.
  size_t invalidFrees() const;

  struct State;

 private:
  State* state_;
};

}  // namespace morvane
