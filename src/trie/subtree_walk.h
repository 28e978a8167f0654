// The walk that visits every stored word of a subtree, for prefix search.
//
// Order: pre-order, the subtree's own node first (when it ends a word),
// then child by child in ascending slot order of each children table.
// Each stored word is handed to a sink as it is found: `sink.found(bytes,
// length)` sees the word's bytes, valid only during the call, and answers
// nothing or OutOfMemory.  The prefix search's sink appends a fresh copy
// to the caller's list (`collectSubtreeWords`); the server's `tprefix`
// writes each word straight into its reply, without a copy of its own.
//
// The word of the node being visited lives in one path buffer that the
// walk owns: the start word, then one key byte per level below it.  A
// child's word is its parent's word with the child's key byte written at
// the parent's depth, so forming it costs one store, and climbing back up
// costs nothing (the next child overwrites the byte).  The buffer is
// allocated once per walk (only when the start node has children), grows
// by doubling when a word outgrows it, and is released when the walk ends,
// however it ends.  Besides what its sink does, a walk therefore holds
// memory linear in the depth of the subtree: the buffer and one frame per
// level below the inline ones.
//
// The walk keeps an explicit stack instead of recursing (frame_stack.h),
// so a subtree as deep as the longest word a request can carry (less than
// the 8192 bytes of a receive, below the empty prefix) cannot exhaust the
// thread's stack.  The caller lends the first frames (`inlineFrames`, a
// small array in its own stack frame); a walk deeper than that spills
// further frames into a list from the allocator, which it keeps until the
// walk ends.
//
//   level:     0              1                    d
//   frame:   { &start node } { &child record } ... { &record at depth d }
//   path:    [ start word | key 1 | key 2 | ... | key d | spare ... ]
//   word length at level d = start word length + d
//
// A frame is 8 bytes: the address of the node's record.  Only a node with
// children takes a frame; a leaf's word is found from its parent's level.
// Every record below the start lives in its parent's slot array, so the
// slot to resume at in the parent is found from the record's address,
// without a lookup.
//
// Ownership: the start word is the caller's and only read.  On
// OutOfMemory (of the walk or of its sink) the walk stops at once and
// releases its path buffer and spilled frames; what the sink did before
// stays done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/invariant.h"
#include "base/list.h"
#include "src/trie/frame_stack.h"
#include "src/trie/trie_node.h"

namespace morvane {

// One level of the walk: the address of the node's record (it stays in
// place, since the trie does not change during a walk).
struct WalkFrame {
  const TrieNode* node;
};
static_assert(sizeof(WalkFrame) == 8, "the frame size the notes and the inline count assume");

namespace walk_detail {

// The word of the node being visited: one buffer for the whole walk,
// grown by doubling.  Bytes past the current depth are left over from
// deeper levels visited before and are never read.
class PathBuffer {
 public:
  static constexpr size_t kInitialBytes = 64;

  explicit PathBuffer(Allocator allocator) : allocator_(allocator) {}
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;
  ~PathBuffer() { allocator_.free(bytes_); }

  char* data() { return bytes_.data(); }
  size_t capacity() const { return bytes_.size(); }

  // Makes room for at least `length` bytes, keeping the bytes held.
  // OutOfMemory leaves the buffer as it was.
  Outcome<void> reserve(size_t length) {
    if (length <= bytes_.size()) return {};
    return grow(length);
  }

 private:
  Outcome<void> grow(size_t length);

  Allocator allocator_;
  std::span<char> bytes_;
};

// The walk proper.  The top level's word length and slots are kept in the
// walk's own fields (`length_`, `slots_`); the stack holds every level's
// node, so leaving a level restores its parent's.  A child without
// children of its own (a leaf: most found words end at one) is visited
// without a frame: its key byte is written and its word found in place,
// in the same order as for any other child.
template <class Sink>
class SubtreeWalk {
 public:
  SubtreeWalk(Allocator allocator, Sink& sink, std::span<WalkFrame> inlineFrames)
      : sink_(sink), stack_(allocator, inlineFrames), path_(allocator) {}

  Outcome<void> run(Bytes startWord, const TrieNode& start) {
    if (start.endsWord()) MV_TRY(sink_.found(startWord.data(), startWord.size()));
    if (!start.children.hasStorage()) return {};
    MV_TRY(begin(startWord, start));
    uint32_t from = 0;
    while (true) {
      const uint32_t slot = slots_.nextUsed(from);
      if (slot < slots_.capacity) {
        MV_TRY(visitChild(slot, from));
      } else if (stack_.depth() > 1) {
        from = leaveLevel();
      } else {
        return {};
      }
    }
  }

 private:
  using Slots = ChildrenTable<TrieNode>::Slots;

  // Sets up the path buffer with the start word and room for its
  // children's key byte, and makes the start node the top level.
  Outcome<void> begin(Bytes startWord, const TrieNode& start) {
    MV_TRY(path_.reserve(startWord.size() + 1));
    if (!startWord.empty()) std::memcpy(path_.data(), startWord.data(), startWord.size());
    MV_TRY(stack_.push(WalkFrame{&start}));  // inline: cannot fail
    settleOn(start, startWord.size());
    return {};
  }

  // Visits the child in `slot` of the top level: writes its key byte
  // after the top level's word, hands the child's word to the sink when
  // it ends one, and either descends into it (`from` restarts at 0) or,
  // for a leaf, moves `from` past the slot.
  Outcome<void> visitChild(uint32_t slot, uint32_t& from) {
    const TrieNode& child = slots_.children[slot];
    char* path = path_.data();
    path[length_] = static_cast<char>(slots_.keys[slot]);
    if (child.endsWord()) MV_TRY(sink_.found(path, length_ + 1));
    if (!child.children.hasStorage()) {
      from = slot + 1;
      return {};
    }
    MV_TRY(descend(child));
    from = 0;
    return {};
  }

  // Makes `child` of the top level the new top level.  Its own children's
  // key bytes go one past its word, so the path buffer must hold that
  // many.
  Outcome<void> descend(const TrieNode& child) {
    const size_t length = length_ + 1;
    MV_TRY(path_.reserve(length + 1));
    MV_TRY(stack_.push(WalkFrame{&child}));
    settleOn(child, length);
    return {};
  }

  // Finishes the top level: makes its parent the top again and gives the
  // slot after it in the parent's table (the finished node's record lies
  // in the parent's slot array).
  uint32_t leaveLevel() {
    const TrieNode* finished = stack_.top().node;
    stack_.pop();
    settleOn(*stack_.top().node, length_ - 1);
    return static_cast<uint32_t>(finished - slots_.children) + 1;
  }

  // Makes `node`, whose word has `length` bytes, the top level.
  void settleOn(const TrieNode& node, size_t length) {
    length_ = length;
    slots_ = node.children.slots();
  }

  Sink& sink_;
  FrameStack<WalkFrame> stack_;
  PathBuffer path_;
  size_t length_ = 0;
  Slots slots_;
};

}  // namespace walk_detail

// Hands every stored word of the subtree of `start`, whose own word is
// `startWord`, to `sink`, in the order above; the walk's own memory comes
// from `allocator`.  `inlineFrames` must hold at least one frame.  Fails
// only with OutOfMemory, the walk's or the sink's.
template <class Sink>
Outcome<void> walkSubtree(Allocator allocator, Bytes startWord, const TrieNode& start, Sink& sink,
                          std::span<WalkFrame> inlineFrames) {
  walk_detail::SubtreeWalk<Sink> walk(allocator, sink, inlineFrames);
  return walk.run(startWord, start);
}

// Appends a fresh copy (made by `allocator`) of every stored word of the
// subtree of `start` to `result`.  On OutOfMemory the words appended so
// far stay in the list, and nothing else stays allocated.
Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames);

}  // namespace morvane
