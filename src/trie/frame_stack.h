// The explicit stack of a walk over a trie, so that a subtree as deep as
// the longest word a request can carry (less than the 8192 bytes of a
// receive) cannot exhaust the thread's stack.
//
// The caller lends the first frames (`inlineFrames`, a small array in its
// own stack frame); deeper frames spill into a list from the allocator,
// which keeps its array until the stack goes (so a walk that goes up and
// down around the border does not allocate again).
//
//   levels 0 .. n-1:  inlineFrames[0 .. n-1]   (the caller's)
//   levels n ..:      spill_[0 ..]             (from the allocator)
//
// Ownership: the stack owns the spill list only; the inline frames stay
// the caller's and must outlive the stack.
#pragma once

#include <cstddef>
#include <span>

#include "base/allocator.h"
#include "base/error.h"
#include "base/invariant.h"
#include "base/list.h"

namespace morvane {

template <class Frame>
class FrameStack {
 public:
  FrameStack(Allocator allocator, std::span<Frame> inlineFrames)
      : inline_(inlineFrames), spill_(allocator) {
    invariant(!inlineFrames.empty(), "a walk needs at least one inline frame");
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  size_t depth() const { return depth_; }
  bool empty() const { return depth_ == 0; }

  Frame& at(size_t level) {
    invariant(level < depth_, "walk level out of range");
    return level < inline_.size() ? inline_[level] : spill_[level - inline_.size()];
  }
  Frame& top() { return at(depth_ - 1); }

  // OutOfMemory (stack unchanged) when a spilled frame cannot be held.
  Outcome<void> push(Frame frame) {
    if (depth_ < inline_.size()) {
      inline_[depth_] = frame;
    } else {
      MV_TRY(spill_.append(frame));
    }
    depth_++;
    return {};
  }

  void pop() {
    invariant(depth_ > 0, "pop of an empty walk");
    depth_--;
    if (depth_ >= inline_.size()) spill_.shrinkRetainingCapacity(spill_.size() - 1);
  }

 private:
  std::span<Frame> inline_;
  List<Frame> spill_;
  size_t depth_ = 0;
};

}  // namespace morvane
