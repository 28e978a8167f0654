// Doubly-linked lists threaded through the records they hold.
//
// A record takes part by having `prev` and `next` pointers to its own
// type (or another pair of such members, named as template arguments, for
// a record in two lists at once); the list is only its head pointer, owned
// by whoever keeps the list.  Nothing is allocated: linking and unlinking cost O(1), and a
// record that is in no list has both pointers null.
#pragma once

namespace morvane {

// Puts `node` (in no list) at the front of the list that starts at `head`.
template <class T, T* T::*Prev = &T::prev, T* T::*Next = &T::next>
void linkFront(T*& head, T* node) {
  node->*Prev = nullptr;
  node->*Next = head;
  if (head != nullptr) head->*Prev = node;
  head = node;
}

// Takes `node` out of the list that starts at `head`.
template <class T, T* T::*Prev = &T::prev, T* T::*Next = &T::next>
void unlinkFrom(T*& head, T* node) {
  if (node->*Prev != nullptr) {
    node->*Prev->*Next = node->*Next;
  } else {
    head = node->*Next;
  }
  if (node->*Next != nullptr) node->*Next->*Prev = node->*Prev;
  node->*Prev = node->*Next = nullptr;
}

}  // namespace morvane
