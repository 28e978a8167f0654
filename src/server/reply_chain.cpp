/*
 * Builds a reply as a singly linked list of blocks, each one allocation of header plus bytes, and
 * lets the send path take it apart. The chain grows at its tail through start, append or room and
 * commit, and prepend fills the room that start left in the first block. After release,
 * gatherBlocks describes the unsent bytes and consumeBlocks frees the blocks that have gone out.
 */
#include "src/server/reply_chain.h"

#include <cstring>

#include "base/invariant.h"

namespace morvane {

namespace {

constexpr size_t kBlockAlignment = alignof(ReplyBlock);
constexpr size_t kMaxReserve = 64;

// The size is worked out again from capacity, so a block's capacity must not change between its
// allocation and this free.
void releaseBlock(Allocator allocator, ReplyBlock* block) {
  allocator.rawFree(block, block->allocationBytes(), kBlockAlignment);
}

}  // namespace

ReplyChain::~ReplyChain() { releaseBlocks(allocator_, head_); }

Outcome<void> ReplyChain::addBlock(size_t capacity) {
  void* memory = allocator_.rawAlloc(sizeof(ReplyBlock) + capacity, kBlockAlignment);
  if (memory == nullptr) return raise(Error::OutOfMemory);
  auto* block = new (memory) ReplyBlock{nullptr, static_cast<uint32_t>(capacity), 0, 0};
  if (tail_ == nullptr) {
    head_ = block;
  } else {
    tail_->next = block;
  }
  tail_ = block;
  return {};
}

Outcome<void> ReplyChain::start(size_t reserve) {
  invariant(head_ == nullptr, "a reply chain started twice");
  invariant(reserve <= kMaxReserve, "a header reserve longer than any header");
  MV_TRY(addBlock(kBlockCapacity));
  // Both offsets start past the reserve: with a reserve of 10, the first appended byte lands at
  // offset 10, and prepend may later write up to 10 bytes before it.
  head_->begin = head_->end = static_cast<uint32_t>(reserve);
  return {};
}

Outcome<void> ReplyChain::append(const char* from, size_t n) {
  while (n > 0) {
    if (tail_ == nullptr || tail_->end == tail_->capacity) MV_TRY(addBlock(kBlockCapacity));
    const size_t fits = tail_->capacity - tail_->end;
    const size_t part = n < fits ? n : fits;
    std::memcpy(tail_->bytes() + tail_->end, from, part);
    commit(part);
    from += part;
    n -= part;
  }
  return {};
}

void ReplyChain::prepend(Bytes header) {
  invariant(head_ != nullptr && header.size() <= head_->begin,
            "a header longer than the room reserved for it");
  head_->begin -= static_cast<uint32_t>(header.size());
  std::memcpy(head_->bytes() + head_->begin, header.data(), header.size());
  bytes_ += header.size();
}

void ReplyChain::finish() {
  ReplyBlock* last = tail_;
  if (last == nullptr || last->end == last->capacity) return;
  void* memory = allocator_.rawAlloc(sizeof(ReplyBlock) + last->length(), kBlockAlignment);
  if (memory == nullptr) return;  // the full block serves as it is
  auto* exact = new (memory) ReplyBlock{nullptr, static_cast<uint32_t>(last->length()), 0,
                                        static_cast<uint32_t>(last->length())};
  std::memcpy(exact->bytes(), last->bytes() + last->begin, last->length());
  // The list links only forward, so the pointer to the last block is found by walking from head;
  // for a one-block chain that pointer is head_ itself.
  ReplyBlock** link = &head_;
  while (*link != last) link = &(*link)->next;
  *link = exact;
  tail_ = exact;
  releaseBlock(allocator_, last);
}

ReplyBlock* ReplyChain::release() {
  // Emptying the chain keeps its destructor from freeing blocks the caller now owns.
  tail_ = nullptr;
  bytes_ = 0;
  return std::exchange(head_, nullptr);
}

void releaseBlocks(Allocator allocator, ReplyBlock* head) {
  while (head != nullptr) {
    ReplyBlock* next = head->next;
    releaseBlock(allocator, head);
    head = next;
  }
}

size_t gatherBlocks(const ReplyBlock* head, std::span<iovec> parts) {
  size_t used = 0;
  for (const ReplyBlock* block = head; block != nullptr && used < parts.size();
       block = block->next) {
    if (block->length() == 0) continue;
    parts[used++] = iovec{const_cast<char*>(block->bytes() + block->begin), block->length()};
  }
  return used;
}

ReplyBlock* consumeBlocks(Allocator allocator, ReplyBlock* head, size_t count) {
  // A block is freed only when count covers all of it; a count that ends inside a block moves that
  // block's begin instead. Blocks of 100 and 50 with count 120: the first is freed, and the
  // second's begin grows by 20.
  while (head != nullptr && count >= head->length()) {
    count -= head->length();
    ReplyBlock* next = head->next;
    releaseBlock(allocator, head);
    head = next;
  }
  invariant(count == 0 || head != nullptr, "more bytes sent than a reply holds");
  if (head != nullptr) head->begin += static_cast<uint32_t>(count);
  return head;
}

}  // namespace morvane
