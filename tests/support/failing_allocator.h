// An allocator for OutOfMemory tests: wraps another and fails on request.
//
// Every allocation attempt gets an index, counted from 0: each `alloc`,
// and each `resize` or `remap` that changes a block's length, shrinking
// included: the general-purpose allocator's shrink may move a block to a
// smaller size class, which takes a new slot and can fail like any
// allocation.  The attempt whose index equals `failIndex` fails; with
// `Mode::fromIndexOn` every later attempt fails too.  Releases are always
// passed through.
//
// A failed `remap` is followed at once, in `Allocator::reallocate`, by an
// `alloc` of the new length as the fallback of an allocator that cannot
// move blocks.  Memory that is exhausted for the one is exhausted for the
// other: that immediate retry fails too and takes no index of its own, so
// a change of length fails as a whole at its index in either mode.
//
// Counters: a successful alloc counts one allocation; a successful growth
// counts the old block as released and the grown one as allocated; a
// shrink changes only the byte counters.  So once everything made through
// the allocator has been released, allocations() == deallocations() and
// allocatedBytes() == freedBytes().
// The counters let a test sweep every allocation index of a scenario:
//
//   for (size_t n = 0;; n++) {
//     FailingAllocator failing(base, n);
//     runScenario(failing.allocator());
//     ... check no leak, state consistent ...
//     if (!failing.hasInducedFailure()) break;  // the scenario ran whole
//   }
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "tests/support/allocator_wrapper.h"

namespace morvane {

class FailingAllocator : public test_support::AllocatorWrapper<FailingAllocator> {
 public:
  enum class Mode { onlyIndex, fromIndexOn };
  static constexpr size_t kNever = static_cast<size_t>(-1);

  FailingAllocator(Allocator backing, size_t failIndex, Mode mode = Mode::onlyIndex)
      : AllocatorWrapper(backing), failIndex_(failIndex), mode_(mode) {}
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  size_t allocations() const { return allocations_; }       // successful attempts
  size_t attempts() const { return attempts_; }             // every attempt
  size_t deallocations() const { return deallocations_; }   // frees
  size_t allocatedBytes() const { return allocatedBytes_; }
  size_t freedBytes() const { return freedBytes_; }
  bool hasInducedFailure() const { return induced_; }

  // The four operations, as AllocatorWrapper calls them.
  void* alloc(size_t len, size_t alignment);
  bool resize(void* memory, size_t oldLen, size_t alignment, size_t newLen);
  void* remap(void* memory, size_t oldLen, size_t alignment, size_t newLen);
  void free(void* memory, size_t len, size_t alignment);

 private:
  bool shouldFail();
  bool isRetryOfFailedRemap(size_t len, size_t alignment);
  void countGrowth(size_t oldLen, size_t newLen);

  size_t failIndex_;
  Mode mode_;
  size_t attempts_ = 0;
  size_t allocations_ = 0;
  size_t deallocations_ = 0;
  size_t allocatedBytes_ = 0;
  size_t freedBytes_ = 0;
  bool induced_ = false;
  // The length and alignment of a remap that was just failed on
  // purpose: an alloc of exactly that, as the very next call, fails too.
  size_t retryLen_ = 0;
  size_t retryAlignment_ = 0;
};

}  // namespace morvane
