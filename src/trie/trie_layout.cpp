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
// The walk keeps an explicit stack (frame_stack.h): its first levels in
// this frame, deeper ones spilled into a list from the trie's allocator.
#include <cstdint>

#include "src/trie/frame_stack.h"
#include "src/trie/trie.h"

namespace morvane {

namespace {

// One level of the layout walk: a node whose table has been moved, and
// the slot of its table to go on from.
struct LayoutFrame {
  TrieNode* node;
  uint32_t nextSlot;
};

}  // namespace

void Trie::relayout() {
  if (!root || !root->children.hasStorage()) return;
  ChildrenTable<TrieNode>::MovedOutBlocks movedOut;
  LayoutFrame frames[kInlineWalkLevels];
  FrameStack<LayoutFrame> stack(allocator, frames);
  bool whole = root->children.moveToFreshBlock(allocator, movedOut) &&
               stack.push(LayoutFrame{&*root, 0}).has_value();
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
            stack.push(LayoutFrame{&child, 0}).has_value();
  }
  movedOut.releaseAll(allocator);
  if (whole) tablesPlaced_ = 0;
}

}  // namespace morvane
