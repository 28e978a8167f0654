#include "src/trie/subtree_walk.h"

#include <cstring>

#include "base/copy_bytes.h"
#include "base/invariant.h"

namespace morvane {

namespace {

// The walk's frames: first the caller's inline array, then a spill list
// that grows through the allocator and keeps its array until the walk
// ends, when it goes with the list's scope (so a walk that goes up and
// down around the border does not allocate again).
class WalkStack {
 public:
  WalkStack(Allocator allocator, std::span<WalkFrame> inlineFrames)
      : inline_(inlineFrames), spill_(allocator) {
    invariant(!inlineFrames.empty(), "the walk needs at least one inline frame");
  }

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
  Outcome<void> grow(size_t length) {
    size_t grown = bytes_.empty() ? kInitialBytes : bytes_.size();
    while (grown < length) {
      if (grown > SIZE_MAX / 2) return raise(Error::OutOfMemory);
      grown *= 2;
    }
    bytes_ = MV_TRY(allocator_.reallocate(bytes_, grown));
    return {};
  }

  Allocator allocator_;
  std::span<char> bytes_;
};

// The walk proper.  The top level's word length and slots are kept in the
// walk's own fields (`length_`, `slots_`); the stack holds every level's
// node, so leaving a level restores its parent's.  A child without
// children of its own (a leaf: most found words end at one) is visited
// without a frame: its key byte is written and its word collected in
// place, in the same order as for any other child.
class SubtreeWalk {
 public:
  SubtreeWalk(Allocator allocator, StringList& result, std::span<WalkFrame> inlineFrames)
      : allocator_(allocator), result_(result), stack_(allocator, inlineFrames),
        path_(allocator) {}

  Outcome<void> run(Bytes startWord, const TrieNode& start);

 private:
  using Slots = ChildrenTable<TrieNode>::Slots;

  Outcome<void> begin(Bytes startWord, const TrieNode& start);
  Outcome<void> collect(const char* word, size_t length);
  Outcome<void> visitChild(uint32_t slot, uint32_t& from);
  Outcome<void> descend(const TrieNode& child);
  uint32_t leaveLevel();
  void settleOn(const TrieNode& node, size_t length);

  Allocator allocator_;
  StringList& result_;
  WalkStack stack_;
  PathBuffer path_;
  size_t length_ = 0;
  Slots slots_;
};

Outcome<void> SubtreeWalk::run(Bytes startWord, const TrieNode& start) {
  if (start.endsWord()) MV_TRY(collect(startWord.data(), startWord.size()));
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

// Sets up the path buffer with the start word and room for its children's
// key byte, and makes the start node the top level.
Outcome<void> SubtreeWalk::begin(Bytes startWord, const TrieNode& start) {
  MV_TRY(path_.reserve(startWord.size() + 1));
  if (!startWord.empty()) std::memcpy(path_.data(), startWord.data(), startWord.size());
  MV_TRY(stack_.push(WalkFrame{&start}));  // inline: cannot fail
  settleOn(start, startWord.size());
  return {};
}

// Hands out a copy of a found word.  A search makes thousands of these, so
// they go to the allocator directly.
Outcome<void> SubtreeWalk::collect(const char* word, size_t length) {
  if (length == 0) return result_.append(Bytes());  // an empty copy takes no block
  auto* added = static_cast<char*>(allocator_.rawAlloc(length, 1));
  if (added == nullptr) return raise(Error::OutOfMemory);
  copyBytes(added, word, length);
  if (auto appended = result_.append(Bytes(added, length)); !appended) {
    allocator_.rawFree(added, length, 1);
    return propagate(appended.error());
  }
  return {};
}

// Visits the child in `slot` of the top level: writes its key byte after
// the top level's word, collects the child's word when it ends one, and
// either descends into it (`from` restarts at 0) or, for a leaf, moves
// `from` past the slot.
Outcome<void> SubtreeWalk::visitChild(uint32_t slot, uint32_t& from) {
  const TrieNode& child = slots_.children[slot];
  char* path = path_.data();
  path[length_] = static_cast<char>(slots_.keys[slot]);
  if (child.endsWord()) MV_TRY(collect(path, length_ + 1));
  if (!child.children.hasStorage()) {
    from = slot + 1;
    return {};
  }
  MV_TRY(descend(child));
  from = 0;
  return {};
}

// Makes `child` of the top level the new top level.  Its own children's
// key bytes go one past its word, so the path buffer must hold that many.
Outcome<void> SubtreeWalk::descend(const TrieNode& child) {
  const size_t length = length_ + 1;
  MV_TRY(path_.reserve(length + 1));
  MV_TRY(stack_.push(WalkFrame{&child}));
  settleOn(child, length);
  return {};
}

// Finishes the top level: makes its parent the top again and gives the
// slot after it in the parent's table (the finished node's record lies in
// the parent's slot array).
inline uint32_t SubtreeWalk::leaveLevel() {
  const TrieNode* finished = stack_.top().node;
  stack_.pop();
  settleOn(*stack_.top().node, length_ - 1);
  return static_cast<uint32_t>(finished - slots_.children) + 1;
}

// Makes `node`, whose word has `length` bytes, the top level.
inline void SubtreeWalk::settleOn(const TrieNode& node, size_t length) {
  length_ = length;
  slots_ = node.children.slots();
}

}  // namespace

Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames) {
  SubtreeWalk walk(allocator, result, inlineFrames);
  return walk.run(startWord, start);
}

}  // namespace morvane
