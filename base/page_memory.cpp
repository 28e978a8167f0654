#include "base/page_memory.h"

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace morvane {

namespace {

thread_local PageCallCounts tCalls = {};

}  // namespace

PageCallCounts pageCallCounts() { return tCalls; }

void* mapPages(size_t len, size_t alignment) {
  if (alignment < kPageSize) alignment = kPageSize;
  if (len == 0 || len > SIZE_MAX - alignment) return nullptr;
  tCalls.maps++;
  // Map enough to find an aligned start inside, then give back the
  // unaligned head and the unused tail.
  size_t span = alignment == kPageSize ? len : len + alignment;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + alignment - 1) & ~(uintptr_t{alignment} - 1);
  size_t head = aligned - start;
  size_t tail = span - head - len;
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  return reinterpret_cast<void*>(aligned);
}

void unmapPages(void* memory, size_t len) {
  tCalls.unmaps++;
  unpoisonBytes(memory, len);
  ::munmap(memory, len);
}

void* remapPages(void* memory, size_t oldLen, size_t newLen, bool mayMove) {
  tCalls.remaps++;
  if (newLen < oldLen) unpoisonBytes(static_cast<char*>(memory) + newLen, oldLen - newLen);
  void* moved = ::mremap(memory, oldLen, newLen, mayMove ? MREMAP_MAYMOVE : 0);
  if (moved == MAP_FAILED) return nullptr;
  // The pages left behind by a move are unmapped; their shadow must not
  // stay poisoned for whoever maps that range next.
  if (moved != memory) unpoisonBytes(memory, oldLen);
  return moved;
}

void discardPages(void* memory, size_t len) {
  tCalls.discards++;
  ::madvise(memory, len, MADV_DONTNEED);
}

#if defined(__SANITIZE_ADDRESS__)
void poisonBytes(const void* memory, size_t len) { ASAN_POISON_MEMORY_REGION(memory, len); }
void unpoisonBytes(const void* memory, size_t len) { ASAN_UNPOISON_MEMORY_REGION(memory, len); }
#endif

}  // namespace morvane
