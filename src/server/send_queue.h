// The sends of one connection: the one in flight and those that wait.
//
// Each send is one whole reply: one block of bytes that the send path owns
// from the moment the reply is queued until its send has completed,
// whether it succeeded or not, or, dropped unsent, until it is released.
// `PendingSend` holds the block of the send in flight with how much of it
// has gone out (a send the kernel completes short goes on from there), and
// releases the block at scope end or when another is moved in.
// `SendQueue` holds the blocks that wait, oldest first, in one growable
// array (head index plus list), and releases them at scope end; `deinit`
// releases them early, and `swap` hands them with their array to another
// queue (the waiting sends of a broken socket go to the connection's queue
// of dropped sends, connection.h).  A popped block belongs to whoever
// popped it.
//
// The array serves bursts of replies that a client has not read yet.  A
// push that finds it full first moves the waiting blocks down over the
// slots of those already popped, and grows it only when every slot
// waits, so the array is never longer than kDrainedSendSlots or twice
// the most blocks that waited at once since the queue last drained.  A
// client that later reads a burst must not keep that burst's capacity
// for as long as it stays connected, so a queue that drains gives back
// an array larger than kDrainedSendSlots, and keeps a smaller one for
// the next burst.
//
//   blocks: [ done | done | head ... tail | spare ]
//   done slots: reclaimed by moving head...tail down to slot 0 when a push
//   finds no spare slot; forgotten with the rest when the queue drains.
//
// What a reply holds against its connection's bound (connection.h) is
// its block and one fixed record, sizeof(PendingSend), whether its send
// is in flight or waits (`PendingSend::heldFor`).  The queue's own slot
// for a waiting reply (sizeof(OwnedBytes)) and the spare that growth
// leaves are not counted apart: they depend on the queue's history, not
// on the reply, and a fixed charge keeps the bound a plain sum over the
// replies held, which a client can work out from their lengths.  The
// array stays bounded all the same (above).
#pragma once

#include <cstddef>
#include <utility>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "base/owned.h"

namespace morvane {

// The most slots a drained queue keeps (the array's smallest growth): a
// client whose replies wait at most this many at a time behind the one
// in flight (it sends a few requests, then reads their replies) makes
// the queue allocate its array once, not once per burst.
inline constexpr size_t kDrainedSendSlots = 8;

class PendingSend {
 public:
  PendingSend() = default;  // no send
  explicit PendingSend(OwnedString block) : block_(std::move(block)) {}
  PendingSend(PendingSend&&) = default;
  PendingSend& operator=(PendingSend&&) = default;

  bool active() const { return !block_.get().empty(); }
  // The bytes of the reply that have not gone out yet.
  Bytes unsent() const { return view(block_).substr(sent_); }
  // Records that the kernel took `count` more bytes.
  void advance(size_t count) { sent_ += count; }

  // What a send of a `blockBytes` reply holds against its connection's
  // bound: the block and one fixed record for its bookkeeping, the same
  // in flight or waiting (the queue's slot is not counted apart; see
  // above).
  static constexpr size_t heldFor(size_t blockBytes) { return sizeof(PendingSend) + blockBytes; }
  size_t held() const { return active() ? heldFor(block_.get().size()) : 0; }

 private:
  OwnedString block_;
  size_t sent_ = 0;
};

class SendQueue {
 public:
  explicit SendQueue(Allocator allocator) : blocks_(allocator) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() { deinit(); }

  bool empty() const { return head_ == blocks_.size(); }

  // Appends a send of `block`.  The queue owns the block whatever
  // happens: when the array cannot grow, the block is released and
  // OutOfMemory returned, and the queue is as it was.
  Outcome<void> push(OwnedString block);

  // Removes and gives the oldest block; the queue must not be empty.
  OwnedString pop();

  // Releases every waiting block, and the array, now rather than at scope
  // end; the queue is empty afterwards and stays usable.
  void deinit();

  // Exchanges the two queues' waiting blocks, with the arrays that hold
  // them: each queue then owns what the other owned.  Allocates nothing.
  void swap(SendQueue& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(head_, other.head_);
  }

 private:
  void compact();

  List<OwnedBytes> blocks_;
  size_t head_ = 0;
};

}  // namespace morvane
