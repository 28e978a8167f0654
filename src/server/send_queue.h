// The sends of one connection: the one in flight and those that wait.
//
// Each send is one whole reply (reply.h): one block of bytes, or a chain
// of blocks, that the send path owns from the moment the reply is queued
// until its send has completed, whether it succeeded or not, or, dropped
// unsent, until it is released.  `PendingSend` holds the reply in flight
// with how much of it has gone out (a send the kernel completes short
// goes on from there; the blocks of a chain that have gone out are
// released as it goes), and releases the rest at scope end or when
// another is moved in.
// `SendQueue` holds the replies that wait, oldest first, in one growable
// array (head index plus list), and releases them at scope end; `deinit`
// releases them early, and `swap` hands them with their array to another
// queue (the waiting sends of a broken socket go to the connection's queue
// of dropped sends, connection.h).  A popped reply belongs to whoever
// popped it.
//
// The array serves bursts of replies that a client has not read yet.  A
// push that finds it full first moves the waiting replies down over the
// slots of those already popped, and grows it only when every slot
// waits, so the array is never longer than kDrainedSendSlots or twice
// the most replies that waited at once since the queue last drained.  A
// client that later reads a burst must not keep that burst's capacity
// for as long as it stays connected, so a queue that drains gives back
// an array larger than kDrainedSendSlots, and keeps a smaller one for
// the next burst.
//
//   replies: [ done | done | head ... tail | spare ]
//   done slots: reclaimed by moving head...tail down to slot 0 when a push
//   finds no spare slot; forgotten with the rest when the queue drains.
//
// What a reply holds against its connection's bound (connection.h) is
// its bytes and one fixed record, sizeof(PendingSend), whether its send
// is in flight or waits (`PendingSend::heldFor`).  The queue's own slot
// for a waiting reply (sizeof(HeldReply)), the spare that growth leaves
// and the headers of a chain's blocks are not counted apart: they depend
// on the queue's history or the reply's layout, not on its bytes, and a
// fixed charge keeps the bound a plain sum over the replies held, which a
// client can work out from their lengths.  The array stays bounded all
// the same (above), and a chain's blocks are full but for its last, which
// holds just its bytes (reply_chain.h).
#pragma once

#include <cstddef>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "base/owned.h"
#include "src/server/reply.h"

namespace morvane {

// The most slots a drained queue keeps (the array's smallest growth): a
// client whose replies wait at most this many at a time behind the one
// in flight (it sends a few requests, then reads their replies) makes
// the queue allocate its array once, not once per burst.
inline constexpr size_t kDrainedSendSlots = 8;

class PendingSend {
 public:
  PendingSend() = default;  // no send
  explicit PendingSend(Reply reply) : reply_(std::move(reply)) {}
  PendingSend(PendingSend&&) = default;
  PendingSend& operator=(PendingSend&&) = default;

  bool active() const { return !reply_.empty(); }
  bool isChain() const { return reply_.isChain(); }
  // How many bytes of the reply have not gone out yet.
  size_t unsentLength() const { return reply_.length() - sent_; }
  // One block: the bytes that have not gone out yet.
  Bytes unsent() const { return reply_.block().substr(sent_); }
  // A chain: its first block with bytes that have not gone out.
  const ReplyBlock* unsentChain() const { return reply_.chain(); }
  // Records that the kernel took `count` more bytes.
  void advance(size_t count) {
    sent_ += count;
    if (reply_.isChain()) reply_.advanceChain(count);
  }

  // What a send of a `replyBytes` reply holds against its connection's
  // bound: its bytes and one fixed record for its bookkeeping, the same
  // in flight or waiting (the queue's slot is not counted apart; see
  // above).
  static constexpr size_t heldFor(size_t replyBytes) { return sizeof(PendingSend) + replyBytes; }
  size_t held() const { return active() ? heldFor(reply_.length()) : 0; }

 private:
  Reply reply_;
  size_t sent_ = 0;
};

class SendQueue {
 public:
  explicit SendQueue(Allocator allocator) : blocks_(allocator) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() { deinit(); }

  bool empty() const { return head_ == blocks_.size(); }

  // Appends a send of `reply`, which was made with the queue's
  // allocator.  The queue owns the reply whatever happens: when the array
  // cannot grow, the reply is released and OutOfMemory returned, and the
  // queue is as it was.
  Outcome<void> push(Reply reply);

  // Removes and gives the oldest reply; the queue must not be empty.
  Reply pop();

  // Releases every waiting reply, and the array, now rather than at scope
  // end; the queue is empty afterwards and stays usable.
  void deinit();

  // Exchanges the two queues' waiting replies, with the arrays that hold
  // them: each queue then owns what the other owned.  Allocates nothing.
  void swap(SendQueue& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(head_, other.head_);
  }

 private:
  void compact();

  List<HeldReply> blocks_;
  size_t head_ = 0;
};

}  // namespace morvane
