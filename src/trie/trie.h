// A prefix tree of byte-string words.
//
// A word is any byte string, the empty word included; bytes compare
// exactly.  The root is the node of the empty word; the node of a word w
// hangs below the root through the bytes of w, one child per byte (see
// trie_node.h for a node, children_table.h for the table of its children):
//
//   Trie { root?, allocator }
//     root: [table "" | endsWord]
//             slot: key 't' -> [table "t" | endsWord] ...
//             slot: key 'i' -> [table "i" | endsWord] ...
//
// Ownership: the caller owns the Trie record itself; the trie owns every
// children table below its root, all made by `allocator`, and releases
// them in `deinit`, which its destructor calls (a second `deinit` finds
// nothing to release).  A trie moves (the moved-from one holds no root)
// and never copies.  It keeps no reference to any word handed to it.
// Words and nodes are only ever added.  An insertion that runs out of
// memory keeps the nodes it made (they end no word) and stores nothing.
//
// Search order: `prefixSearch` appends words in pre-order (the prefix
// itself first when stored), the children of each node in the slot order
// of its table.  The order is not sorted; it follows the placement of
// keys in the tables, which insertions (even of a stored word) can change
// by growing a table.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "src/trie/subtree_walk.h"
#include "src/trie/trie_node.h"

namespace morvane {

struct Trie {
  // The deepest walk a search does without spilling its frames to the
  // allocator.  The frames (one `WalkFrame` of 8 bytes a level, 2 KiB in
  // all) live on the searching thread's stack, which must not depend on
  // being large; they cover every word of an ordinary word list, and only
  // a subtree deeper than that makes the walk allocate further frames (see
  // subtree_walk.h).
  static constexpr size_t kInlineWalkLevels = 256;
  // The fewest tables placed since the last layout that make a trie worth
  // laying out again (isScattered): a few hundred kilobytes of tables.
  static constexpr size_t kRelayoutMinTables = 4096;

  std::optional<TrieNode> root;
  Allocator allocator;

  // An empty trie whose tables will come from `allocator`; allocates
  // nothing.
  static Trie init(Allocator allocator);

  Trie(Trie&& other) noexcept
      : root(std::exchange(other.root, std::nullopt)),
        allocator(other.allocator),
        tableCount_(std::exchange(other.tableCount_, 0)),
        tablesPlaced_(std::exchange(other.tablesPlaced_, 0)) {}
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;
  Trie& operator=(Trie&&) = delete;
  ~Trie() { deinit(); }

  // Stores `str` (the trie keeps no reference to it).  OutOfMemory only;
  // then the root and the nodes made for leading bytes stay, ending no
  // word, and the trie stays usable.  Never fails when every node of the
  // word exists already: a full table on its path tries to grow, but a
  // failed growth still finds a byte that is present.
  Outcome<void> insert(Bytes str);

  // Whether `str` is stored; never allocates, never changes the trie.
  bool contains(Bytes str) const;

  // Releases every table of every node (without recursion and without
  // memory, at any depth); `root` is absent afterwards.  The destructor
  // calls it; an owner calls it itself only to release the tables early.
  void deinit();

  // Whether enough tables were placed since the trie was last laid out
  // (by insertions: new tables, and tables that grew) that a search of a
  // large subtree would mostly wait on scattered memory: at least
  // kRelayoutMinTables, and an eighth of all tables.
  bool isScattered() const {
    return tablesPlaced_ >= kRelayoutMinTables && tablesPlaced_ * 8 >= tableCount_;
  }

  // Moves every table into a fresh block, in the order in which a search
  // visits them (trie_layout.cpp), so that a search reads memory mostly
  // in ascending order instead of table by table all over the heap.
  // Nothing observable changes: every table keeps its bytes, so every
  // slot, and the order of every search, stays as it was.  Never fails:
  // without memory it stops where it is, each table moved whole or left
  // where it was.  Costs a copy of every table and holds twice their
  // memory while it runs.
  void relayout();

  // Appends a fresh copy (made by `allocator`) of every stored word that
  // begins with `str` to `result`, after what it already holds, in the
  // search order above.  The copies belong to the list's owner, who
  // releases each through `allocator` (an `OwnedStringList` does so at
  // its scope end); the list should grow through `allocator` too.
  // OutOfMemory only; the words appended before the failure stay in
  // `result`, and nothing else stays allocated.  A prefix that matches
  // nothing appends nothing.
  Outcome<void> prefixSearch(StringList& result, Bytes str) const;

  // Hands every stored word that begins with `str` to `sink`, in the
  // search order above, without copying it: `sink.found(bytes, length)`
  // sees each word's bytes for the length of the call only (subtree_walk.h).
  // OutOfMemory when the walk's own memory (from `allocator`) or the sink
  // fails; the walk then stops at once.  A prefix that matches nothing
  // hands over nothing.
  template <class Sink>
  Outcome<void> forEachWordWithPrefix(Bytes str, Sink& sink) const {
    const TrieNode* node = nodeOf(str);
    if (node == nullptr) return {};
    WalkFrame frames[kInlineWalkLevels];
    return walkSubtree(allocator, str, *node, sink, frames);
  }

 private:
  explicit Trie(Allocator a) : allocator(a) {}

  // Tables made so far (each node's first), and table blocks allocated
  // (new tables and growths) since the last layout.
  size_t tableCount_ = 0;
  size_t tablesPlaced_ = 0;

  // The node of `str`, or null when some byte of it has no child; a plain
  // lookup per byte, never allocating.
  const TrieNode* nodeOf(Bytes str) const;

  // Appends every stored word of the subtree of `currentNode`, whose word
  // is `currentWord`; failure as for prefixSearch.  It does not recurse:
  // the walk keeps an explicit stack whose first `kInlineWalkLevels`
  // frames live in this function's own frame (subtree_walk.h), so any
  // depth a word can reach is safe on any thread's stack.
  Outcome<void> _prefixSearchRecursive(Bytes currentWord, const TrieNode& currentNode,
                                       StringList& result) const;
};

}  // namespace morvane
