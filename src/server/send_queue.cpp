/*
 * Keeps waiting replies as plain HeldReply records in one array, read from head_ onward, and turns
 * each back into an owning Reply when it is popped or dropped.
 */
#include "src/server/send_queue.h"

#include <cstring>

#include "base/invariant.h"

namespace morvane {

void SendQueue::compact() {
  if (head_ == 0) return;
  size_t waiting = blocks_.size() - head_;
  std::span<HeldReply> all = blocks_.items();
  // Slides the waiting records down to slot 0: with head_ at 5 of 8 slots, the three waiting move
  // to slots 0 to 2, so a push need not grow the array.
  if (waiting > 0) std::memmove(all.data(), all.data() + head_, waiting * sizeof(HeldReply));
  blocks_.shrinkRetainingCapacity(waiting);
  head_ = 0;
}

Outcome<void> SendQueue::push(Reply reply) {
  if (blocks_.size() == blocks_.capacity()) compact();
  const HeldReply held = reply.release();
  if (auto appended = blocks_.append(held); !appended) {
    (void)Reply::adopt(blocks_.allocator(), held);  // released here
    return propagate(appended.error());
  }
  return {};  // the queue holds it now
}

Reply SendQueue::pop() {
  invariant(!empty(), "pop from an empty send queue");
  Reply block = Reply::adopt(blocks_.allocator(), blocks_[head_++]);
  if (empty()) {
    // Drained: forget the slots, and give back a burst's capacity.
    if (blocks_.capacity() > kDrainedSendSlots) {
      blocks_.deinit();
    } else {
      blocks_.clearRetainingCapacity();
    }
    head_ = 0;
  }
  return block;
}

void SendQueue::deinit() {
  while (!empty()) (void)pop();
  blocks_.deinit();
  head_ = 0;
}

}  // namespace morvane
