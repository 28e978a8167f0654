#include "src/server/send_queue.h"

#include <cstring>

#include "base/invariant.h"

namespace morvane {

void SendQueue::compact() {
  if (head_ == 0) return;
  size_t waiting = items_.size() - head_;
  std::span<PendingSend> all = items_.items();
  if (waiting > 0) std::memmove(all.data(), all.data() + head_, waiting * sizeof(PendingSend));
  items_.shrinkRetainingCapacity(waiting);
  head_ = 0;
}

Outcome<void> SendQueue::reserve(size_t count) {
  if (items_.capacity() - items_.size() >= count) return {};
  compact();
  return items_.ensureCapacity(items_.size() + count);
}

void SendQueue::push(const PendingSend& send) {
  invariant(items_.size() < items_.capacity(), "send queued without reserved room");
  (void)items_.append(send);
}

PendingSend SendQueue::pop() {
  invariant(!empty(), "pop from an empty send queue");
  PendingSend send = items_[head_++];
  if (head_ == items_.size()) {
    items_.clearRetainingCapacity();
    head_ = 0;
  }
  return send;
}

void SendQueue::deinit() {
  while (!empty()) items_.allocator().free(pop().release);
  items_.deinit();
  head_ = 0;
}

}  // namespace morvane
