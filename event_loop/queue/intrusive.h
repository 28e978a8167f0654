// A first-in first-out queue of records linked through a pointer field of
// their own, `next` unless another is named (the loop's overflow queue of
// completions; the server's queue of connections whose dropped sends wait
// for their release, through `Connection::nextDropping`).
//
// The queue owns nothing: it links records that their owners keep alive
// and at a fixed address while they are queued.  Push and pop cost
// constant time and never allocate.
//
//   head -> [ A | next ] -> [ B | next ] -> [ C | next = null ] <- tail
//
// Invariants: an empty queue has `head` and `tail` both null; the newest
// record's link is null, and so is the link of every record that is not
// queued.  Push verifies that the link is null: a record that some other
// record follows is refused, but the newest record of a queue (its link
// is null too) passes the check, so pushing it again is not caught.
#pragma once

#include "base/invariant.h"

namespace morvane {

template <class T, T* T::*kLink = &T::next>
struct Intrusive {
  T* head = nullptr;  // the oldest queued record
  T* tail = nullptr;  // the newest queued record

  // Appends `v` at the tail; `v` stays owned by its owner.
  void push(T* v) {
    invariant(v->*kLink == nullptr, "a record that is already linked was pushed onto a queue");
    if (tail != nullptr) {
      tail->*kLink = v;
    } else {
      head = v;
    }
    tail = v;
  }

  // Unlinks and gives the oldest record, or null when the queue is empty.
  T* pop() {
    T* v = head;
    if (v == nullptr) return nullptr;
    if (v == tail) tail = nullptr;
    head = v->*kLink;
    v->*kLink = nullptr;
    return v;
  }

  bool empty() const { return head == nullptr; }
};

}  // namespace morvane
