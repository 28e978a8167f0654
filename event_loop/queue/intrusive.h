// A first-in first-out queue of records linked through their own `next`
// field (the loop's overflow queue of completions).
//
// The queue owns nothing: it links records that their owners keep alive
// and at a fixed address while they are queued.  Push and pop cost
// constant time and never allocate.
//
//   head -> [ A | next ] -> [ B | next ] -> [ C | next = null ] <- tail
//
// Invariants: an empty queue has `head` and `tail` both null; the newest
// record's `next` is null, and so is the `next` of every record that is
// not queued (push verifies it, so a record is never linked twice).
#pragma once

#include "base/invariant.h"

namespace morvane {

template <class T>
struct Intrusive {
  T* head = nullptr;  // the oldest queued record
  T* tail = nullptr;  // the newest queued record

  // Appends `v` at the tail; `v` stays owned by its owner.
  void push(T* v) {
    invariant(v->next == nullptr, "a record that is already linked was pushed onto a queue");
    if (tail != nullptr) {
      tail->next = v;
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
    head = v->next;
    v->next = nullptr;
    return v;
  }

  bool empty() const { return head == nullptr; }
};

}  // namespace morvane
