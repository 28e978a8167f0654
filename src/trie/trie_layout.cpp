// Laying a trie's tables out again in the order a search visits them.
//
// Tables are allocated as insertions need them: a word's tables when it
// is first stored, a table again whenever it grows.  A search visits them
// in pre-order, child by child in slot order, and in a large trie it then
// reads each table from wherever it was placed, waiting on memory table
// by table.  Copying every table into a fresh block in exactly that order
// puts the tables of a subtree next to one another, in the order a search
// reads them, which the processor fetches ahead by itself: measured on the
// 104,334 words of a word list, a walk of the whole trie took half the
// time (bench/trie).
//
// All fresh blocks are taken before any old one is released, so that
// they come from fresh slabs in order rather than from the holes the old
// ones leave; the old blocks wait in a list linked through themselves
// (`MovedOutBlocks`, children_table.h) and are released at the end.
// The walk keeps its own stack: its first levels in this frame, deeper
// ones spilled into a list from the trie's allocator.
#include <cstdint>

#include "base/list.h"
#include "src/trie/trie.h"

namespace morvane {

namespace {

// One level of the layout walk: a node whose table has been moved, and
// the slot of its table to go on from.
struct LayoutFrame {
  TrieNode* node;
  uint32_t nextSlot;
};

class LayoutStack {
 public:
  explicit LayoutStack(Allocator allocator) : spill_(allocator) {}

  bool empty() const { return depth_ == 0; }
  LayoutFrame& top() {
    return depth_ <= Trie::kInlineWalkLevels ? inline_[depth_ - 1]
                                             : spill_[depth_ - 1 - Trie::kInlineWalkLevels];
  }
  // False (stack unchanged) when a spilled frame cannot be held.
  bool push(LayoutFrame frame) {
    if (depth_ < Trie::kInlineWalkLevels) {
      inline_[depth_] = frame;
    } else if (!spill_.append(frame)) {
      return false;
    }
    depth_++;
    return true;
  }
  void pop() {
    depth_--;
    if (depth_ >= Trie::kInlineWalkLevels) spill_.shrinkRetainingCapacity(spill_.size() - 1);
  }

 private:
  LayoutFrame inline_[Trie::kInlineWalkLevels];
  List<LayoutFrame> spill_;
  size_t depth_ = 0;
};

}  // namespace

void Trie::relayout() {
  if (!root || !root->children.hasStorage()) return;
  ChildrenTable<TrieNode>::MovedOutBlocks movedOut;
  LayoutStack stack(allocator);
  bool whole = root->children.moveToFreshBlock(allocator, movedOut) &&
               stack.push(LayoutFrame{&*root, 0});
  while (whole && !stack.empty()) {
    LayoutFrame& frame = stack.top();
    const uint32_t slot = frame.node->children.nextUsedSlot(frame.nextSlot);
    if (slot >= frame.node->children.capacity()) {
      stack.pop();
      continue;
    }
    frame.nextSlot = slot + 1;
    TrieNode& child = frame.node->children.childAt(slot);
    if (!child.children.hasStorage()) continue;
    whole = child.children.moveToFreshBlock(allocator, movedOut) &&
            stack.push(LayoutFrame{&child, 0});
  }
  movedOut.releaseAll(allocator);
  if (whole) tablesPlaced_ = 0;
}

}  // namespace morvane
