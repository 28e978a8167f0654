#include "src/trie/subtree_walk.h"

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

class SubtreeWalk {
 public:
  SubtreeWalk(Allocator allocator, Bytes startWord, StringList& result,
              std::span<WalkFrame> inlineFrames)
      : allocator_(allocator), startLength_(startWord.size()), result_(result),
        stack_(allocator, inlineFrames) {}

  Outcome<void> run(Bytes startWord, const TrieNode& start);

 private:
  Bytes wordAt(size_t level) { return Bytes(stack_.at(level).word, startLength_ + level); }
  Outcome<void> collect(Bytes word, const TrieNode& node);
  Outcome<void> enterChild(uint32_t slot);
  uint32_t leaveLevel();
  void unwind();

  Allocator allocator_;
  size_t startLength_;
  StringList& result_;
  WalkStack stack_;
};

Outcome<void> SubtreeWalk::run(Bytes startWord, const TrieNode& start) {
  MV_TRY(collect(startWord, start));
  MV_TRY(stack_.push(WalkFrame{&start, startWord.data(), 0}));  // inline: cannot fail
  uint32_t from = 0;
  while (true) {
    const ChildrenTable<TrieNode>& children = stack_.top().node->children;
    const uint32_t slot = children.nextUsedSlot(from);
    if (slot < children.capacity()) {
      if (auto entered = enterChild(slot); !entered) {
        unwind();
        return propagate(entered.error());
      }
      from = 0;
    } else if (stack_.depth() > 1) {
      from = leaveLevel();
    } else {
      return {};
    }
  }
}

// Hands out a copy of `word` when `node` ends a word.
Outcome<void> SubtreeWalk::collect(Bytes word, const TrieNode& node) {
  if (!node.endsWord()) return {};
  OwnedBytes added = MV_TRY(allocator_.dupe(word));
  if (auto appended = result_.append(view(added)); !appended) {
    allocator_.free(added);
    return propagate(appended.error());
  }
  return {};
}

// Descends into the child in `slot` of the top node: forms the child's
// word, pushes its frame, collects the child's own word.  When the push
// fails the new word is released here; after the push it belongs to the
// stack, and `unwind` releases it.
Outcome<void> SubtreeWalk::enterChild(uint32_t slot) {
  const size_t level = stack_.depth() - 1;
  const ChildrenTable<TrieNode>& children = stack_.top().node->children;
  const uint8_t key = children.keyAt(slot);
  const TrieNode* child = &children.childAt(slot);
  OwnedBytes newWord =
      MV_TRY(allocator_.dupeWithByte(wordAt(level), static_cast<char>(key)));
  if (auto pushed = stack_.push(WalkFrame{child, newWord.data(), slot}); !pushed) {
    allocator_.free(newWord);
    return propagate(pushed.error());
  }
  return collect(view(newWord), *child);
}

// Finishes the top level: releases its word and gives the slot after it
// in its parent's table.
uint32_t SubtreeWalk::leaveLevel() {
  const WalkFrame& top = stack_.top();
  const uint32_t slot = top.slot;
  allocator_.free(wordAt(stack_.depth() - 1));
  stack_.pop();
  return slot + 1;
}

// Releases the temporary word of every level above the start, innermost
// first.
void SubtreeWalk::unwind() {
  while (stack_.depth() > 1) {
    allocator_.free(wordAt(stack_.depth() - 1));
    stack_.pop();
  }
}

}  // namespace

Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames) {
  SubtreeWalk walk(allocator, startWord, result, inlineFrames);
  return walk.run(startWord, start);
}

}  // namespace morvane
