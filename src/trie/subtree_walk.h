// The walk that collects every stored word of a subtree, for prefix search.
//
// Order: pre-order, the subtree's own node first (when it ends a word),
// then child by child in ascending slot order of each children table.
// Each stored word is handed out as a fresh copy appended to the caller's
// list.
//
// The word of the node being visited lives in one path buffer that the
// walk owns: the start word, then one key byte per level below it.  A
// child's word is its parent's word with the child's key byte written at
// the parent's depth, so forming it costs one store, and climbing back up
// costs nothing (the next child overwrites the byte).  The buffer is
// allocated once per walk (only when the start node has children), grows
// by doubling when a word outgrows it, and is released when the walk ends,
// however it ends.  Besides the words it hands out, a walk therefore holds
// memory linear in the depth of the subtree: the buffer and one frame per
// level below the inline ones.
//
// The walk keeps an explicit stack instead of recursing, so a subtree as
// deep as the longest word a request can carry (less than the 8192 bytes
// of a receive, below the empty prefix) cannot exhaust the thread's
// stack.  The caller lends the first frames (`inlineFrames`, a small array
// in its own stack frame); a walk deeper than that spills further frames
// into a list from the allocator, which it keeps until the walk ends.
//
//   level:     0              1                    d
//   frame:   { &start node } { &child record } ... { &record at depth d }
//   path:    [ start word | key 1 | key 2 | ... | key d | spare ... ]
//   word length at level d = start word length + d
//
// A frame is 8 bytes: the address of the node's record.  Only a node with
// children takes a frame; a leaf's word is collected from its parent's
// level.  Every record below the start lives in its parent's slot array,
// so the slot to resume at in the parent is found from the record's
// address, without a lookup.
//
// Ownership: the words appended belong to the list's owner; the start word
// is the caller's and only copied.  On OutOfMemory the walk stops at once
// and releases its path buffer and spilled frames; the words appended so
// far stay in the list, and nothing else stays allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "src/trie/trie_node.h"

namespace morvane {

// One level of the walk: the address of the node's record (it stays in
// place, since the trie does not change during a walk).
struct WalkFrame {
  const TrieNode* node;
};
static_assert(sizeof(WalkFrame) == 8, "the frame size the notes and the inline count assume");

// Appends every stored word of the subtree of `start`, whose own word is
// `startWord`, to `result`; words are allocated with `allocator`.
// `inlineFrames` must hold at least one frame.  Fails only with
// OutOfMemory, as described above.
Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames);

}  // namespace morvane
