/*
 * Bookkeeping for the checking allocator. Every release, resize or remap first asks owns whether
 * the block is live with that exact length. A mismatch is counted in bad_ and is not passed to the
 * backing allocator. Calls that the backing grants are then recorded through track and untrack,
 * which keep live_, liveBytes_ and the peak in step.
 */
#include "tests/support/checking_allocator.h"

#include <cstdio>

namespace morvane::test_support {

std::string CheckingAllocator::report() const {
  std::string out;
  for (const auto& [p, len] : live_) {
    char line[64];
    std::snprintf(line, sizeof(line), "leaked %p (%zu bytes)\n", p, len);
    out += line;
  }
  if (bad_ != 0) out += std::to_string(bad_) + " bad releases\n";
  return out;
}

void CheckingAllocator::track(void* p, size_t len) {
  live_[p] = len;
  liveBytes_ += len;
  if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
}

void CheckingAllocator::untrack(void* p, size_t len) {
  live_.erase(p);
  liveBytes_ -= len;
}

bool CheckingAllocator::owns(void* memory, size_t len) {
  auto it = live_.find(memory);
  if (it != live_.end() && it->second == len) return true;
  // A live pointer with the wrong length also counts as bad, for example freeing a 16-byte block
  // as 8.
  bad_++;
  return false;
}

void* CheckingAllocator::alloc(size_t len, size_t alignment) {
  attempts_++;
  void* p = backing_.rawAlloc(len, alignment);
  if (p != nullptr) track(p, len);
  return p;
}

bool CheckingAllocator::resize(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  if (!owns(memory, oldLen)) return false;
  // Only growth counts as an attempt, as attempts() promises.
  if (newLen > oldLen) attempts_++;
  if (!backing_.rawResize(memory, oldLen, alignment, newLen)) return false;
  untrack(memory, oldLen);
  track(memory, newLen);
  return true;
}

void* CheckingAllocator::remap(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
  if (!owns(memory, oldLen)) return nullptr;
  if (newLen > oldLen) attempts_++;
  void* p = backing_.rawRemap(memory, oldLen, alignment, newLen);
  if (p == nullptr) return nullptr;
  // In place, untrack must come first: tracking and then untracking the same key would erase the
  // new entry.
  if (p == memory) {
    untrack(memory, oldLen);
    track(p, newLen);
  } else {
    track(p, newLen);  // the old block is held until the move is done
    untrack(memory, oldLen);
  }
  return p;
}

void CheckingAllocator::free(void* memory, size_t len, size_t alignment) {
  if (!owns(memory, len)) return;
  untrack(memory, len);
  backing_.rawFree(memory, len, alignment);
}

}  // namespace morvane::test_support
