#include "base/failing_allocator.h"

namespace morvane {

const Allocator::VTable FailingAllocator::kVTable{allocFn, resizeFn, remapFn, freeFn};

bool FailingAllocator::shouldFail() {
  size_t index = attempts_++;
  bool fail = mode_ == Mode::onlyIndex ? index == failIndex_ : index >= failIndex_;
  if (fail) induced_ = true;
  return fail;
}

// True (once) when this alloc is the fallback right after a growing remap
// that was failed on purpose.  Any call clears the remembered remap.
bool FailingAllocator::isRetryOfFailedRemap(size_t len, size_t alignment) {
  bool retry = retryLen_ != 0 && retryLen_ == len && retryAlignment_ == alignment;
  retryLen_ = 0;
  retryAlignment_ = 0;
  return retry;
}

void FailingAllocator::countGrowth(size_t oldLen, size_t newLen) {
  if (newLen > oldLen) {
    allocations_++;
    deallocations_++;
  }
  allocatedBytes_ += newLen;
  freedBytes_ += oldLen;
}

void* FailingAllocator::allocFn(void* ctx, size_t len, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  if (self->isRetryOfFailedRemap(len, alignment)) return nullptr;
  if (self->shouldFail()) return nullptr;
  void* p = self->backing_.rawAlloc(len, alignment);
  if (p != nullptr) {
    self->allocations_++;
    self->allocatedBytes_ += len;
  }
  return p;
}

bool FailingAllocator::resizeFn(void* ctx, void* memory, size_t oldLen, size_t alignment,
                                size_t newLen) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  self->isRetryOfFailedRemap(0, 0);
  if (newLen != oldLen && self->shouldFail()) return false;
  bool ok = self->backing_.rawResize(memory, oldLen, alignment, newLen);
  if (ok) self->countGrowth(oldLen, newLen);
  return ok;
}

void* FailingAllocator::remapFn(void* ctx, void* memory, size_t oldLen, size_t alignment,
                                size_t newLen) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  self->isRetryOfFailedRemap(0, 0);
  if (newLen != oldLen && self->shouldFail()) {
    self->retryLen_ = newLen;
    self->retryAlignment_ = alignment;
    return nullptr;
  }
  void* p = self->backing_.rawRemap(memory, oldLen, alignment, newLen);
  if (p != nullptr) self->countGrowth(oldLen, newLen);
  return p;
}

void FailingAllocator::freeFn(void* ctx, void* memory, size_t len, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  self->isRetryOfFailedRemap(0, 0);
  self->deallocations_++;
  self->freedBytes_ += len;
  self->backing_.rawFree(memory, len, alignment);
}

}  // namespace morvane
