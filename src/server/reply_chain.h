// A reply written in a chain of blocks, for replies whose length is known
// only once they are written: a `tprefix` reply is encoded while the walk
// finds its words, and may be anything from a few bytes to megabytes.
//
// Full blocks are kBlockBytes long, the allocator's largest slab class:
// they come from slabs that the allocator keeps and reuses, never from a
// mapping of their own, and a reply costs no copy as it grows (no
// doubling, no remap).  The reply is one stream of bytes over its blocks;
// an element may straddle two.  `finish` gives the last block back at its
// exact length, so a reply holds about its own length (what its
// connection's bound charges it, connection.h) however short it is.
//
//   ReplyChain { head -> [ReplyBlock | .. begin .. bytes .. end | spare ]
//                          next -> [ReplyBlock | bytes ...] -> ... -> null
//                tail -> the last block,  bytes: the reply's length }
//
// The first block may keep room before the reply's first byte (`start`
// with a reserve): a header whose length depends on what follows, such as
// the count of a RESP array, is written there last (`prepend`).
//
// Ownership: the chain owns its blocks, every one made by its allocator,
// and releases them at scope end.  `release` hands them over; the send
// path then sends them (`gatherBlocks`), releases each one once its bytes
// have gone out (`consumeBlocks`) and the rest when it drops the reply
// (`releaseBlocks`).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"

namespace morvane {

// One block of a chain: this header, then `capacity` bytes, of which
// [begin, end) belong to the reply.  Allocated as one block of
// sizeof(ReplyBlock) + capacity bytes.
struct ReplyBlock {
  ReplyBlock* next;
  uint32_t capacity;
  uint32_t begin;
  uint32_t end;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  size_t length() const { return end - begin; }
  size_t allocationBytes() const { return sizeof(ReplyBlock) + capacity; }
};

class ReplyChain {
 public:
  // The allocation of a full block: the allocator's largest slab class.
  static constexpr size_t kBlockBytes = 16384;
  static constexpr size_t kBlockCapacity = kBlockBytes - sizeof(ReplyBlock);

  explicit ReplyChain(Allocator allocator) : allocator_(allocator) {}
  ReplyChain(ReplyChain&& other) noexcept
      : allocator_(other.allocator_),
        head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  ReplyChain(const ReplyChain&) = delete;
  ReplyChain& operator=(const ReplyChain&) = delete;
  ReplyChain& operator=(ReplyChain&&) = delete;
  ~ReplyChain();

  // Takes the first block, leaving `reserve` bytes (at most 64) free
  // before the reply's first byte.  OutOfMemory leaves the chain empty.
  Outcome<void> start(size_t reserve);

  // Room for `n` bytes in the last block, or null when they do not fit
  // there (then `append` spans blocks).  Bytes written there count once
  // `commit` says so.
  char* room(size_t n) {
    if (tail_ == nullptr || tail_->capacity - tail_->end < n) return nullptr;
    return tail_->bytes() + tail_->end;
  }
  void commit(size_t n) {
    tail_->end += static_cast<uint32_t>(n);
    bytes_ += n;
  }

  // Appends `n` bytes, taking new blocks as needed.  On OutOfMemory the
  // bytes that fitted stay appended; the chain stays valid and owned.
  Outcome<void> append(const char* from, size_t n);

  // Writes `header` just before the reply's first byte, in the room that
  // `start` reserved (which must hold it).
  void prepend(Bytes header);

  // Gives the last block back at its exact length, when it is a full
  // block not filled: its bytes move to a block of just their length.
  // When that block cannot be had the reply keeps the full one.
  void finish();

  size_t size() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }
  // The allocator that made the blocks (and releases them).
  Allocator allocator() const { return allocator_; }
  const ReplyBlock* head() const { return head_; }

  // Hands the blocks over (the chain is empty afterwards).
  ReplyBlock* release();

 private:
  // Links a new block of `capacity` bytes at the end, with no byte yet.
  Outcome<void> addBlock(size_t capacity);

  Allocator allocator_;
  ReplyBlock* head_ = nullptr;
  ReplyBlock* tail_ = nullptr;
  size_t bytes_ = 0;
};

// Releases every block from `head` on.
void releaseBlocks(Allocator allocator, ReplyBlock* head);

// Describes the bytes of the chain from `head` on in `parts`, one part per
// block, as far as `parts` reaches; gives the number of parts used.
size_t gatherBlocks(const ReplyBlock* head, std::span<iovec> parts);

// Records that `count` more bytes of the chain from `head` have gone out:
// releases every block so emptied and gives the new head (null once every
// byte has gone).
ReplyBlock* consumeBlocks(Allocator allocator, ReplyBlock* head, size_t count);

}  // namespace morvane
