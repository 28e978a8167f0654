// A node of a trie: the table of its children and whether a word ends here.
//
// The node of a word w is reached from the root through the bytes of w,
// one child per byte.  A node is one machine word, the handle of its
// children table, and `endsWord` lives in the handle's spare bit:
//
//   TrieNode:  [ children block address | endsWord ]   8 bytes
//
// so a child record costs 8 bytes in every slot of its parent's table, and
// a leaf (no children) costs nothing beyond that record.  A node owns its
// table's block; the table is allocated and released with the trie's
// allocator, which the trie passes to every call (nodes keep no copy).  A
// copy of a node shares its table: copies are for read-only walks only.
#pragma once

#include "src/trie/children_table.h"

namespace morvane {

struct TrieNode {
  ChildrenTable<TrieNode> children;

  // A node with no children (no storage yet) that ends no word.
  static TrieNode init() { return TrieNode{}; }

  bool endsWord() const { return children.ownerBit(); }
  void setEndsWord(bool ends) { children.setOwnerBit(ends); }
};

static_assert(sizeof(TrieNode) == 8, "a child record is one machine word");

}  // namespace morvane
