/*
 * Stores words by walking the children tables byte by byte from the root and making the nodes that
 * are missing, while counting the table blocks placed for isScattered. Lookups share nodeOf, a
 * plain per-byte descent. prefixSearch starts from the prefix's node and hands the subtree walk a
 * stack of inline frames.
 */
#include "src/trie/trie.h"

#include <cstdint>

#include "src/trie/subtree_walk.h"

namespace morvane {

Trie Trie::init(Allocator allocator) { return Trie(allocator); }

Outcome<void> Trie::insert(Bytes str) {
  // The root comes first and stays even when a table below cannot grow.
  if (!root) root = TrieNode::init();
  TrieNode* node = &*root;
  for (char c : str) {
    const uint32_t capacity = node->children.capacity();
    auto slot = node->children.getOrPut(allocator, static_cast<uint8_t>(c));
    if (!slot) return propagate(slot.error());
    // A changed capacity means getOrPut placed a block: a growth, or the node's first table when
    // the capacity was 0.
    if (node->children.capacity() != capacity) {
      tablesPlaced_++;
      if (capacity == 0) tableCount_++;
    }
    if (!slot->foundExisting) *slot->child = TrieNode::init();
    node = slot->child;
  }
  // Runs for words that are already stored too; the empty word marks the root.
  node->setEndsWord(true);
  return {};
}

const TrieNode* Trie::nodeOf(Bytes str) const {
  if (!root) return nullptr;
  const TrieNode* node = &*root;
  for (char c : str) {
    node = node->children.get(static_cast<uint8_t>(c));
    if (node == nullptr) return nullptr;
  }
  return node;
}

bool Trie::contains(Bytes str) const {
  const TrieNode* node = nodeOf(str);
  return node != nullptr && node->endsWord();
}

void Trie::deinit() {
  if (root) root->children.releaseTree(allocator);
  root.reset();
  // A released trie starts over with no tables counted.
  tableCount_ = tablesPlaced_ = 0;
}

Outcome<void> Trie::prefixSearch(StringList& result, Bytes str) const {
  const TrieNode* node = nodeOf(str);
  // An unmatched prefix is not a failure.
  if (node == nullptr) return {};
  return _prefixSearchRecursive(str, *node, result);
}

Outcome<void> Trie::_prefixSearchRecursive(Bytes currentWord, const TrieNode& currentNode,
                                           StringList& result) const {
  // The walk's first frames live here; only deeper subtrees make the walk
  // allocate frames.
  WalkFrame frames[kInlineWalkLevels];
  return collectSubtreeWords(allocator, currentWord, currentNode, result, frames);
}

}  // namespace morvane
