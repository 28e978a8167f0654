#include <cstdlib>

#include "tests/support/c_allocator.h"

namespace morvane {

namespace {

void* cAlloc(void*, size_t len, size_t alignment) {
  if (alignment <= alignof(std::max_align_t)) return std::malloc(len);
  size_t rounded = (len + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

bool cResize(void*, void*, size_t oldLen, size_t, size_t newLen) {
  // malloc cannot promise to keep a block in place while it grows;
  // shrinking in place is always allowed since the length is ours to keep.
  return newLen <= oldLen;
}

void* cRemap(void*, void* memory, size_t, size_t alignment, size_t newLen) {
  if (alignment > alignof(std::max_align_t)) return nullptr;
  return std::realloc(memory, newLen);
}

void cFree(void*, void* memory, size_t, size_t) { std::free(memory); }

constexpr Allocator::VTable kCVTable{cAlloc, cResize, cRemap, cFree};

}  // namespace

Allocator cAllocator() { return Allocator{nullptr, &kCVTable}; }

}  // namespace morvane
