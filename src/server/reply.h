// One reply held by the send path: its bytes in one block, or in a chain
// of blocks (reply_chain.h).
//
// Small replies (`get`, `ping`, error replies, and RESP replies encoded at
// their exact length) are one block, a byte string; a `tprefix` reply is
// written in a chain while its words are found.  Either way the reply is
// one stream of `length()` bytes, sent as one reply, in order.
//
//   one block:  { allocator, bytes -> [ b0 ... b(length-1) ], chain null }
//   chain:      { allocator, bytes null, chain -> [block] -> [block] ... }
//
// Ownership: a `Reply` owns its block or its chain, made by its allocator,
// and releases it at scope end.  It moves and never copies.  `release`
// hands the memory over as a plain record (`HeldReply`, for the send
// queue's array), which `Reply::adopt` takes back.  Of a chain being
// sent, the blocks already sent are released as they go (`advance`);
// `length()` stays the reply's whole length.
#pragma once

#include <cstddef>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/owned.h"
#include "src/server/reply_chain.h"

namespace morvane {

// The memory of one reply as a plain record; owned by whoever holds it.
struct HeldReply {
  const char* bytes = nullptr;  // one block (null for a chain)
  ReplyBlock* chain = nullptr;  // the first block not yet sent (null for one block)
  size_t length = 0;            // the reply's bytes, in all
};

class Reply {
 public:
  Reply() = default;  // no reply
  // Takes over one block.
  explicit Reply(OwnedString block)
      : allocator_(block.allocator()), held_{block.get().data(), nullptr, block.get().size()} {
    (void)block.release();
  }
  // Takes over the blocks of a chain.
  explicit Reply(ReplyChain chain) : allocator_(chain.allocator()) {
    held_.length = chain.size();
    held_.chain = chain.release();
  }
  static Reply adopt(Allocator allocator, HeldReply held) {
    Reply reply;
    reply.allocator_ = allocator;
    reply.held_ = held;
    return reply;
  }
  Reply(Reply&& other) noexcept
      : allocator_(other.allocator_), held_(std::exchange(other.held_, HeldReply{})) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      releaseHeld();
      allocator_ = other.allocator_;
      held_ = std::exchange(other.held_, HeldReply{});
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { releaseHeld(); }

  size_t length() const { return held_.length; }
  bool empty() const { return held_.length == 0; }
  bool isChain() const { return held_.chain != nullptr; }
  // One block: its bytes.
  Bytes block() const { return Bytes(held_.bytes, held_.bytes == nullptr ? 0 : held_.length); }
  // A chain: its first block not yet sent.
  const ReplyBlock* chain() const { return held_.chain; }

  // A chain: `count` more bytes have gone out; the blocks so emptied are
  // released.
  void advanceChain(size_t count) { held_.chain = consumeBlocks(allocator_, held_.chain, count); }

  HeldReply release() { return std::exchange(held_, HeldReply{}); }

 private:
  void releaseHeld() {
    if (held_.chain != nullptr) releaseBlocks(allocator_, held_.chain);
    if (held_.bytes != nullptr) allocator_.free(Bytes(held_.bytes, held_.length));
    held_ = HeldReply{};
  }

  Allocator allocator_{};
  HeldReply held_{};
};

}  // namespace morvane
