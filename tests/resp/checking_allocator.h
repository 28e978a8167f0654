// A checking allocator for the codec's tests and its fuzz target.
//
// It passes every request to a backing allocator and keeps the set of
// blocks it has handed out with their lengths.  Every release, resize or
// remap must name a live block with its exact length, or it is counted as a
// bad release (and, for safety, not passed on).  `report()` names every
// block still live by address and length, so a leak points at its pointer.
// A moved block (remap) is one block before and after: the pair
// "allocations / releases" stays balanced exactly when nothing leaks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "base/allocator.h"

namespace morvane::testing {

class CheckingAllocator {
 public:
  explicit CheckingAllocator(Allocator backing = cAllocator()) : backing_(backing) {}
  CheckingAllocator(const CheckingAllocator&) = delete;
  CheckingAllocator& operator=(const CheckingAllocator&) = delete;

  Allocator allocator() { return Allocator{this, &kVTable}; }

  size_t attempts() const { return attempts_; }
  size_t liveBlocks() const { return live_.size(); }
  size_t liveBytes() const { return liveBytes_; }
  // The most bytes held at once.
  size_t peakBytes() const { return peakBytes_; }
  size_t badReleases() const { return bad_; }
  bool clean() const { return live_.empty() && bad_ == 0; }

  // One line per live block and the count of bad releases.
  std::string report() const {
    std::string out;
    for (const auto& [p, len] : live_) {
      char line[64];
      std::snprintf(line, sizeof(line), "leaked %p (%zu bytes)\n", p, len);
      out += line;
    }
    if (bad_ != 0) out += std::to_string(bad_) + " bad releases\n";
    return out;
  }

 private:
  void track(void* p, size_t len) {
    live_[p] = len;
    liveBytes_ += len;
    if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
  }
  void untrack(void* p, size_t len) {
    live_.erase(p);
    liveBytes_ -= len;
  }

  bool owns(void* memory, size_t len) {
    auto it = live_.find(memory);
    if (it != live_.end() && it->second == len) return true;
    bad_++;
    return false;
  }

  static void* allocFn(void* ctx, size_t len, size_t alignment) {
    auto* self = static_cast<CheckingAllocator*>(ctx);
    self->attempts_++;
    void* p = self->backing_.rawAlloc(len, alignment);
    if (p != nullptr) self->track(p, len);
    return p;
  }
  static bool resizeFn(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    auto* self = static_cast<CheckingAllocator*>(ctx);
    if (!self->owns(memory, oldLen)) return false;
    if (newLen > oldLen) self->attempts_++;
    if (!self->backing_.rawResize(memory, oldLen, alignment, newLen)) return false;
    self->untrack(memory, oldLen);
    self->track(memory, newLen);
    return true;
  }
  static void* remapFn(void* ctx, void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    auto* self = static_cast<CheckingAllocator*>(ctx);
    if (!self->owns(memory, oldLen)) return nullptr;
    if (newLen > oldLen) self->attempts_++;
    void* p = self->backing_.rawRemap(memory, oldLen, alignment, newLen);
    if (p == nullptr) return nullptr;
    self->untrack(memory, oldLen);
    self->track(p, newLen);
    return p;
  }
  static void freeFn(void* ctx, void* memory, size_t len, size_t alignment) {
    auto* self = static_cast<CheckingAllocator*>(ctx);
    if (!self->owns(memory, len)) return;
    self->untrack(memory, len);
    self->backing_.rawFree(memory, len, alignment);
  }
  static constexpr Allocator::VTable kVTable{allocFn, resizeFn, remapFn, freeFn};

  Allocator backing_;
  std::unordered_map<void*, size_t> live_;
  size_t liveBytes_ = 0;
  size_t peakBytes_ = 0;
  size_t attempts_ = 0;
  size_t bad_ = 0;
};

}  // namespace morvane::testing
