// The tests' checking allocator: every block accounted for, by pointer.
//
// It passes every request to a backing allocator (the C library's by
// default) and keeps the set of blocks it has handed out with their
// lengths.  Every release, resize or remap must name a live block with its
// exact length, or it is counted as a bad release (and, for safety, not
// passed on).  `report()` names every block still live by address and
// length, so a leak points at its pointer.  A moved block (remap) is one
// block before and after; for the peak, both are held at the moment of
// the move.  Put a FailingAllocator over it to sweep
// allocation failures: `clean()` after each run says nothing leaked.
// Not thread-safe: one thread at a time may use it.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/allocator.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/support/c_allocator.h"

namespace morvane::test_support {

class CheckingAllocator : public AllocatorWrapper<CheckingAllocator> {
 public:
  explicit CheckingAllocator(Allocator backing = cAllocator()) : AllocatorWrapper(backing) {}
  CheckingAllocator(const CheckingAllocator&) = delete;
  CheckingAllocator& operator=(const CheckingAllocator&) = delete;

  // Allocations and growths asked for, granted or not.
  size_t attempts() const { return attempts_; }
  size_t liveBlocks() const { return live_.size(); }
  size_t liveBytes() const { return liveBytes_; }
  // The most bytes held at once, since construction or the last
  // `restartPeak`.
  size_t peakBytes() const { return peakBytes_; }
  // Starts a new peak from what is held now.
  void restartPeak() { peakBytes_ = liveBytes_; }
  size_t badReleases() const { return bad_; }
  bool clean() const { return live_.empty() && bad_ == 0; }

  // One line per live block and the count of bad releases.
  std::string report() const;

  // The four operations, as AllocatorWrapper calls them.
  void* alloc(size_t len, size_t alignment);
  bool resize(void* memory, size_t oldLen, size_t alignment, size_t newLen);
  void* remap(void* memory, size_t oldLen, size_t alignment, size_t newLen);
  void free(void* memory, size_t len, size_t alignment);

 private:
  void track(void* p, size_t len);
  void untrack(void* p, size_t len);
  bool owns(void* memory, size_t len);

  std::unordered_map<void*, size_t> live_;
  size_t liveBytes_ = 0;
  size_t peakBytes_ = 0;
  size_t attempts_ = 0;
  size_t bad_ = 0;
};

}  // namespace morvane::test_support
