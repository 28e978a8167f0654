/*
 * Wraps a backing allocator and fails chosen attempts. Each alloc, and each resize or remap that
 * changes a length, first calls shouldFail. That call hands out the next attempt index and
 * compares it with failIndex_ under mode_. Successful calls pass through to the backing allocator
 * and update the counters. A remap failed on purpose records its length and alignment, so the very
 * next alloc of that shape fails without taking an index. Every other call clears that record
 * first.
 */
#include "tests/support/failing_allocator.h"

namespace morvane {

bool FailingAllocator::shouldFail() {
  // Example: with failIndex_ 2, onlyIndex fails only the third attempt, while fromIndexOn fails
  // the third and every later one.
  size_t index = attempts_++;
  bool fail = mode_ == Mode::onlyIndex ? index == failIndex_ : index >= failIndex_;
  if (fail) induced_ = true;
  return fail;
}

// True (once) when this alloc is the fallback right after a growing remap
// that was failed on purpose.  Any call clears the remembered remap.
bool FailingAllocator::isRetryOfFailedRemap(size_t len, size_t alignment) {
  // retryLen_ 0 means no remap is remembered, so a zero-length alloc never matches.
  bool retry = retryLen_ != 0 && retryLen_ == len && retryAlignment_ == alignment;
  retryLen_ = 0;
  retryAlignment_ = 0;
  return retry;
}

void FailingAllocator::countGrowth(size_t oldLen, size_t newLen) {
  // A growth counts as freeing the old block and allocating a new one. Example: growing 16 to 32
  // adds one to each count, 32 to allocatedBytes_ and 16 to freedBytes_. A shrink changes only the
  // byte counts.
  if (newLen > oldLen) {
    allocations_++;
    deallocations_++;
  }
  allocatedBytes_ += newLen;
  freedBytes_ += oldLen;
}

void* FailingAllocator::alloc(size_t len, size_t alignment) {
  if (isRetryOfFailedRemap(len, alignment)) return nullptr;
  if (shouldFail()) return nullptr;
  void* p = backing_.rawAlloc(len, alignment);
  if (p != nullptr) {
    allocations_++;
    allocatedBytes_ += len;
  }
  return p;
}

bool FailingAllocator::resize(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  // Clears any remembered remap, so only an alloc directly after that remap is treated as its
  // retry.
  isRetryOfFailedRemap(0, 0);
  // A call that keeps the length takes no index and cannot fail.
  if (newLen != oldLen && shouldFail()) return false;
  bool ok = backing_.rawResize(memory, oldLen, alignment, newLen);
  if (ok) countGrowth(oldLen, newLen);
  return ok;
}

void* FailingAllocator::remap(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  isRetryOfFailedRemap(0, 0);
  if (newLen != oldLen && shouldFail()) {
    retryLen_ = newLen;
    retryAlignment_ = alignment;
    return nullptr;
  }
  void* p = backing_.rawRemap(memory, oldLen, alignment, newLen);
  if (p != nullptr) countGrowth(oldLen, newLen);
  return p;
}

void FailingAllocator::free(void* memory, size_t len, size_t alignment) {
  isRetryOfFailedRemap(0, 0);
  deallocations_++;
  freedBytes_ += len;
  backing_.rawFree(memory, len, alignment);
}

}  // namespace morvane
