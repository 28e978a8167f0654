// Doubly-linked lists threaded through the records they hold.
//
// A record takes part by having `prev` and `next` pointers to its own
// type; the list is only its head pointer, owned by whoever keeps the
// list.  Nothing is allocated: linking and unlinking cost O(1), and a
// record that is in no list has both pointers null.
#pragma once

namespace morvane {

// Puts `node` (in no list) at the front of the list that starts at `head`.
template <class T>
void linkFront(T*& head, T* node) {
  node->prev = nullptr;
  node->next = head;
  if (head != nullptr) head->prev = node;
  head = node;
}

// Takes `node` out of the list that starts at `head`.
template <class T>
void unlinkFrom(T*& head, T* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}

}  // namespace morvane
