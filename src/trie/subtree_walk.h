// The walk that collects every stored word of a subtree, for prefix search.
//
// Order: pre-order, the subtree's own node first (when it ends a word),
// then child by child in ascending slot order of each children table.
// Each child visited gets a temporary word (its parent's word followed by
// its key byte, formatted "{s}{c}") that lives exactly as long as the
// child's subtree is being visited; each stored word is handed out as a
// fresh copy (formatted "{s}") appended to the caller's list.
//
// The walk keeps an explicit stack instead of recursing, so a subtree as
// deep as the longest word allowed (8192 bytes below the empty prefix)
// cannot exhaust the thread's stack.  The caller lends the first frames
// (`inlineFrames`, an array in its own stack frame); only a walk deeper
// than that spills further frames into a list from the allocator.
//
//   level:   0            1                     d
//   frame: { start node, start word } { child, word+c } ... { node, word }
//   word length at level d = start word length + d
//
// Ownership: the words appended belong to the list's owner.  The start
// word is the caller's; every other frame's word is owned by the walk.
// On OutOfMemory the walk stops at once, releases every temporary word
// (innermost first) and its spilled frames; the words appended so far stay
// in the list, and nothing else stays allocated.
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

// One level of the walk: the node (its record stays in place, since the
// trie does not change during a walk), the bytes of the node's word, and
// the node's slot in its parent's table (where the walk resumes when the
// node's subtree is done).
struct WalkFrame {
  const TrieNode* node;
  const char* word;
  uint32_t slot;
};

// Appends every stored word of the subtree of `start`, whose own word is
// `startWord`, to `result`; words are allocated with `allocator`.
// `inlineFrames` must hold at least one frame.  Fails only with
// OutOfMemory, as described above.
Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames);

}  // namespace morvane
