// The sends of one connection that wait behind the send in flight.
//
// A first-in first-out queue of `PendingSend` records in one growable
// array (head index plus list), so queuing a send costs no allocation once
// the array is large enough.  A `PendingSend` names bytes to put on the
// wire and, on the send that ends a reply, the block that holds the
// reply's bytes: the block is released once that send has completed.
// The queue owns the blocks of its waiting sends and its array, and
// releases both at scope end; `deinit` releases them early (the waiting
// sends of a broken socket are dropped unsent).  A popped send's block
// belongs to whoever popped it.
//
//   items: [ done | done | head ... tail | spare ]   (done slots are reused
//   when the queue drains, or compacted before the array grows)
#pragma once

#include <cstddef>

#include "base/allocator.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"

namespace morvane {

struct PendingSend {
  Bytes bytes;          // what to send
  OwnedBytes release;   // released after this send completes; may be empty
};

class SendQueue {
 public:
  explicit SendQueue(Allocator allocator) : items_(allocator) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() { deinit(); }

  bool empty() const { return head_ == items_.size(); }

  // Makes room for `count` more sends, so that the pushes that follow
  // cannot fail: a reply is queued whole or not at all.
  Outcome<void> reserve(size_t count);

  // Appends a send; room must have been reserved.
  void push(const PendingSend& send);

  // Removes and gives the oldest send; the queue must not be empty.
  PendingSend pop();

  // Releases every block the waiting sends own, and the array, now rather
  // than at scope end; the queue is empty afterwards and stays usable.
  void deinit();

 private:
  void compact();

  List<PendingSend> items_;
  size_t head_ = 0;
};

}  // namespace morvane
