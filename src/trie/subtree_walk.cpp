#include "src/trie/subtree_walk.h"

#include "base/copy_bytes.h"

namespace morvane {

namespace walk_detail {

Outcome<void> PathBuffer::grow(size_t length) {
  size_t grown = bytes_.empty() ? kInitialBytes : bytes_.size();
  while (grown < length) {
    if (grown > SIZE_MAX / 2) return raise(Error::OutOfMemory);
    grown *= 2;
  }
  bytes_ = MV_TRY(allocator_.reallocate(bytes_, grown));
  return {};
}

}  // namespace walk_detail

namespace {

// The prefix search's sink: hands out a copy of each found word, appended
// to the caller's list.  A search makes thousands of these, so they go to
// the allocator directly.
class CopyToList {
 public:
  CopyToList(Allocator allocator, StringList& result) : allocator_(allocator), result_(result) {}

  Outcome<void> found(const char* word, size_t length) {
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

 private:
  Allocator allocator_;
  StringList& result_;
};

}  // namespace

Outcome<void> collectSubtreeWords(Allocator allocator, Bytes startWord, const TrieNode& start,
                                  StringList& result, std::span<WalkFrame> inlineFrames) {
  CopyToList sink(allocator, result);
  return walkSubtree(allocator, startWord, start, sink, inlineFrames);
}

}  // namespace morvane
