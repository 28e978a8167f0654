#include "src/trie/subtree_walk.h"

#include <cstring>

#include "base/invariant.h"

namespace morvane {

namespace {

// The walk's frames: first the caller's inline array, then a spill list
// that grows through the allocator and keeps its array until the walk
// ends (so a walk that goes up and down around the border does not
// allocate again).
class WalkStack {
 public:
  WalkStack(Allocator allocator, std::span<WalkFrame> inlineFrames)
      : inline_(inlineFrames), spill_(allocator) {
    invariant(!inlineFrames.empty(), "the walk needs at least one inline frame");
  }
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  ~WalkStack() { spill_.deinit(); }

  size_t depth() const { return depth_; }

  WalkFrame& at(size_t level) {
    invariant(level < depth_, "walk level out of range");
    return level < inline_.size() ? inline_[level] : spill_[level - inline_.size()];
  }
  WalkFrame& top() { return at(depth_ - 1); }

  // OutOfMemory (stack unchanged) when a spilled frame cannot be held.
  Outcome<void> push(WalkFrame frame) {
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
  std::span<WalkFrame> inline_;
  List<WalkFrame> spill_;
  size_t depth_ = 0;
};

// Copies `length` bytes.  Most words are shorter than 16 bytes: those are
// copied with two overlapping loads and stores instead of a library call.
inline void copyBytes(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length < 4) {
    for (size_t i = 0; i < length; i++) to[i] = from[i];
  } else {
    std::memcpy(to, from, length);
  }
}

// A new block holding `word` and then `last` when `withLast`: the copy of
// a found word, or a child's word; never empty.  Null when memory is
// exhausted.  A search makes thousands of these, so they go to the
// allocator directly.
char* copyWord(Allocator allocator, const char* word, size_t length, bool withLast, char last) {
  auto* copy = static_cast<char*>(allocator.rawAlloc(length + (withLast ? 1 : 0), 1));
  if (copy == nullptr) return nullptr;
  copyBytes(copy, word, length);
  if (withLast) copy[length] = last;
  return copy;
}

// The walk proper.  The top level's word and slots are kept in the walk's
// own fields (`word_`, `length_`, `slots_`); the stack
// holds every level's frame, so leaving a level restores its parent's.
// A child without children of its own (a leaf: most found words end at
// one) is visited without a frame: its word is formed, collected and
// released in place, in the same order as for any other child.
class SubtreeWalk {
 public:
  SubtreeWalk(Allocator allocator, StringList& result, std::span<WalkFrame> inlineFrames)
      : allocator_(allocator), result_(result), stack_(allocator, inlineFrames) {}

  Outcome<void> run(Bytes startWord, const TrieNode& start);

 private:
  using Slots = ChildrenTable<TrieNode>::Slots;

  Outcome<void> collect(const char* word, size_t length);
  Outcome<void> visitChild(uint32_t slot, uint32_t& from);
  uint32_t leaveLevel();
  void settleOn(const WalkFrame& frame, size_t length);
  void unwind();

  Allocator allocator_;
  StringList& result_;
  WalkStack stack_;
  const char* word_ = nullptr;
  size_t length_ = 0;
  Slots slots_;
};

Outcome<void> SubtreeWalk::run(Bytes startWord, const TrieNode& start) {
  if (start.endsWord()) MV_TRY(collect(startWord.data(), startWord.size()));
  const WalkFrame root{&start, startWord.data(), 0};
  MV_TRY(stack_.push(root));  // inline: cannot fail
  settleOn(root, startWord.size());
  uint32_t from = 0;
  while (true) {
    const uint32_t slot = slots_.nextUsed(from);
    if (slot < slots_.capacity) {
      if (auto visited = visitChild(slot, from); !visited) {
        unwind();
        return propagate(visited.error());
      }
    } else if (stack_.depth() > 1) {
      from = leaveLevel();
    } else {
      return {};
    }
  }
}

// Hands out a copy of a found word.
Outcome<void> SubtreeWalk::collect(const char* word, size_t length) {
  if (length == 0) return result_.append(Bytes());  // an empty copy takes no block
  char* added = copyWord(allocator_, word, length, false, 0);
  if (added == nullptr) return raise(Error::OutOfMemory);
  if (auto appended = result_.append(Bytes(added, length)); !appended) {
    allocator_.rawFree(added, length, 1);
    return propagate(appended.error());
  }
  return {};
}

// Visits the child in `slot` of the top level: forms its word, collects
// it when the child ends a word, and either descends into it (the word
// then belongs to the new frame, and `from` restarts at 0) or, for a
// leaf, releases the word again and moves `from` past the slot.  On
// OutOfMemory the child's word is already released.
Outcome<void> SubtreeWalk::visitChild(uint32_t slot, uint32_t& from) {
  const TrieNode& child = slots_.children[slot];
  const size_t length = length_ + 1;
  char* word = copyWord(allocator_, word_, length_, true, static_cast<char>(slots_.keys[slot]));
  if (word == nullptr) return raise(Error::OutOfMemory);
  Outcome<void> outcome;
  if (child.endsWord()) outcome = collect(word, length);
  if (!outcome || child.children.capacity() == 0) {
    allocator_.rawFree(word, length, 1);
    from = slot + 1;
    return outcome;
  }
  const WalkFrame frame{&child, word, slot};
  if (auto pushed = stack_.push(frame); !pushed) {
    allocator_.rawFree(word, length, 1);
    return propagate(pushed.error());
  }
  settleOn(frame, length);
  from = 0;
  return {};
}

// Finishes the top level: releases its word, makes its parent the top
// again and gives the slot after it in the parent's table.
inline uint32_t SubtreeWalk::leaveLevel() {
  const uint32_t slot = stack_.top().slot;
  allocator_.rawFree(const_cast<char*>(word_), length_, 1);
  stack_.pop();
  settleOn(stack_.top(), length_ - 1);
  return slot + 1;
}

// Makes `frame`, whose word has `length` bytes, the top level.
inline void SubtreeWalk::settleOn(const WalkFrame& frame, size_t length) {
  word_ = frame.word;
  length_ = length;
  slots_ = frame.node->children.slots();
}

// Releases the temporary word of every level above the start, innermost
// first.
void SubtreeWalk::unwind() {
  while (stack_.depth() > 1) leaveLevel();
}

}  // namespace

Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames) {
  SubtreeWalk walk(allocator, result, inlineFrames);
  return walk.run(startWord, start);
}

}  // namespace morvane
