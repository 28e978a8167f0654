#include "base/failing_allocator.h"

namespace morvane {

const Allocator::VTable FailingAllocator::kVTable{allocFn, resizeFn, remapFn, freeFn};

bool FailingAllocator::shouldFail() {
  size_t index = attempts_++;
  bool fail = mode_ == Mode::onlyIndex ? index == failIndex_ : index >= failIndex_;
  if (fail) induced_ = true;
  return fail;
}

void* FailingAllocator::allocFn(void* ctx, size_t len, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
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
  if (newLen > oldLen && self->shouldFail()) return false;
  bool ok = self->backing_.rawResize(memory, oldLen, alignment, newLen);
  if (ok) {
    if (newLen > oldLen) self->allocations_++;
    self->allocatedBytes_ += newLen;
    self->freedBytes_ += oldLen;
  }
  return ok;
}

void* FailingAllocator::remapFn(void* ctx, void* memory, size_t oldLen, size_t alignment,
                                size_t newLen) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  if (newLen > oldLen && self->shouldFail()) return nullptr;
  void* p = self->backing_.rawRemap(memory, oldLen, alignment, newLen);
  if (p != nullptr) {
    if (newLen > oldLen) self->allocations_++;
    self->allocatedBytes_ += newLen;
    self->freedBytes_ += oldLen;
  }
  return p;
}

void FailingAllocator::freeFn(void* ctx, void* memory, size_t len, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  self->deallocations_++;
  self->freedBytes_ += len;
  self->backing_.rawFree(memory, len, alignment);
}

}  // namespace morvane
