// Test support: the common base of the tests' allocators.
//
// A test allocator wraps a backing allocator and changes some of its four
// operations (fails them, records them, checks them).  `AllocatorWrapper`
// holds the backing and the one `Allocator::VTable` that sends each
// operation to the member of the same name of the derived class, found at
// compile time (the derived class names itself as `Derived`).  The members
// here pass everything through; a derived class declares, publicly, those
// it changes.  The wrapper owns nothing: blocks belong to the backing's
// caller as usual.
#pragma once

#include <cstddef>

#include "base/allocator.h"

namespace morvane::test_support {

template <class Derived>
class AllocatorWrapper {
 public:
  explicit AllocatorWrapper(Allocator backing) : backing_(backing) {}

  Allocator allocator() { return Allocator{static_cast<Derived*>(this), &kVTable}; }

  void* alloc(size_t len, size_t alignment) { return backing_.rawAlloc(len, alignment); }
  bool resize(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    return backing_.rawResize(memory, oldLen, alignment, newLen);
  }
  void* remap(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    return backing_.rawRemap(memory, oldLen, alignment, newLen);
  }
  void free(void* memory, size_t len, size_t alignment) {
    backing_.rawFree(memory, len, alignment);
  }

 protected:
  Allocator backing_;

 private:
  static Derived& self(void* ctx) { return *static_cast<Derived*>(ctx); }
  static void* allocFn(void* ctx, size_t len, size_t alignment) {
    return self(ctx).alloc(len, alignment);
  }
  static bool resizeFn(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    return self(ctx).resize(memory, oldLen, alignment, newLen);
  }
  static void* remapFn(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    return self(ctx).remap(memory, oldLen, alignment, newLen);
  }
  static void freeFn(void* ctx, void* memory, size_t len, size_t alignment) {
    self(ctx).free(memory, len, alignment);
  }
  static constexpr Allocator::VTable kVTable{allocFn, resizeFn, remapFn, freeFn};
};

}  // namespace morvane::test_support
