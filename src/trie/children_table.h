// The table in which a trie node keeps its children: one child record per
// next byte, open addressing, at most 80 percent full.
//
// Its slot order is what clients see as the order of prefix-search
// results, so placement is exact: a key goes to its home slot (the low
// bits of its hash, key_hash.h) or, when that is taken, to the next free
// slot upwards, wrapping from the last slot to slot 0.  Nothing is ever
// removed; only growth moves entries, and it re-places them in ascending
// order of their old slot.
//
// Handle and block.  The table is one machine word in its owner: the
// address of its storage block, or null while it has no storage.  Blocks
// are 8-aligned, so bit 0 of the word is free; the table lends it to its
// owner (a trie node keeps `endsWord` there), which keeps a child record
// at 8 bytes.  All slots live in ONE block from the trie's allocator:
//
//   handle:  [ block address | owner bit ]                         8 bytes
//   block:   +0   capacity   u32   slots, a power of two >= 8
//            +4   size       u32   children held
//            +8   available  u32   children that may still be added
//            +12  (spare)    u32
//            +16  Metadata[capacity]      control bytes, 0x00 = free
//            +16+c   key byte[capacity]
//            +16+2c  Child[capacity]      records, 8-aligned since c >= 8
//
// Invariants: size + available = floor(capacity * 80 / 100); a slot's key
// byte and record are meaningful only while its control byte is used.
//
// Ownership: the table owns its block; the block owns nothing (a child
// record's own table is released through `releaseTree`, or by its owner).
// The allocator is not stored: every call that allocates or releases takes
// the trie's allocator, the one that made the block.  A child record
// pointer stays valid only until the next `getOrPut` on the same table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "base/allocator.h"
#include "base/error.h"
#include "base/invariant.h"
#include "src/trie/key_hash.h"

namespace morvane {

template <class Child>
class ChildrenTable {
 public:
  static constexpr uint32_t kMinCapacity = 8;
  static_assert(kMinCapacity % 8 == 0, "slot scans read control bytes in groups of eight");

  struct GetOrPutResult {
    Child* child;         // the key's record; unset when the key is new
    bool foundExisting;   // the key was present before the call
  };

  // Yields the keys of the used slots, in ascending slot order.
  class KeyIterator {
   public:
    explicit KeyIterator(const ChildrenTable& table) : table_(table) {}
    std::optional<uint8_t> next() {
      next_ = table_.nextUsedSlot(next_);
      if (next_ >= table_.capacity()) return std::nullopt;
      return table_.keyAt(next_++);
    }

   private:
    const ChildrenTable& table_;
    uint32_t next_ = 0;
  };

  uint32_t capacity() const { return hasStorage() ? header()->capacity : 0; }
  uint32_t size() const { return hasStorage() ? header()->size : 0; }
  uint32_t available() const { return hasStorage() ? header()->available : 0; }

  // Whether the table has a block (capacity() > 0), read from the handle
  // alone, without loading the block.
  bool hasStorage() const { return blockAddress() != nullptr; }

  bool ownerBit() const { return (bits_ & kOwnerBit) != 0; }
  void setOwnerBit(bool on) { bits_ = on ? (bits_ | kOwnerBit) : (bits_ & ~kOwnerBit); }

  // The slot that holds `key`; never allocates, never changes the table.
  std::optional<uint32_t> slotOf(uint8_t key) const {
    if (size() == 0) return std::nullopt;
    const uint64_t hash = hashKeyByte(key);
    const Metadata wanted = usedMetadataOf(hash);
    const uint32_t mask = capacity() - 1;
    uint32_t slot = static_cast<uint32_t>(hash) & mask;
    for (uint32_t probed = 0; probed < capacity(); probed++) {
      const Metadata m = metadata()[slot];
      if (m == kFreeSlot) return std::nullopt;
      if (m == wanted && keys()[slot] == key) return slot;
      slot = (slot + 1) & mask;
    }
    return std::nullopt;
  }

  // The record of `key`, or null.  Lookup only: never allocates.
  const Child* get(uint8_t key) const {
    auto slot = slotOf(key);
    return slot ? &childAt(*slot) : nullptr;
  }
  Child* get(uint8_t key) {
    auto slot = slotOf(key);
    return slot ? &childAt(*slot) : nullptr;
  }

  // Finds `key` or gives it a slot; a new key's record is left for the
  // caller to fill.  Grows first whenever `available` is 0, even for a
  // key that is present.  When growth fails the table is unchanged, and a
  // present key is still returned; only a new key fails (OutOfMemory).
  Outcome<GetOrPutResult> getOrPut(Allocator allocator, uint8_t key) {
    if (available() == 0) {
      if (!tryGrow(allocator)) {
        if (auto slot = slotOf(key)) return GetOrPutResult{&childAt(*slot), true};
        return raise(Error::OutOfMemory);
      }
    }
    return placeOrFind(key);
  }

  KeyIterator keyIterator() const { return KeyIterator(*this); }

  // ---- slot access, for walks and for pinning the slot order ----------

  // The first used slot at or after `from`, or capacity() when none.
  uint32_t nextUsedSlot(uint32_t from) const { return slots().nextUsed(from); }

  // The table's slots as plain arrays, for walks that visit every child:
  // valid until the table next changes.
  struct Slots {
    const Metadata* control = nullptr;
    const uint8_t* keys = nullptr;
    const Child* children = nullptr;
    uint32_t capacity = 0;

    // The first used slot at or after `from`, or `capacity` when none.
    // Control bytes are read eight at a time (a capacity is a multiple of
    // eight, and a free slot's control byte is 0), so a walk steps over
    // the empty part of a table in a few loads.
    uint32_t nextUsed(uint32_t from) const {
      static_assert(std::endian::native == std::endian::little, "control bytes read as one word");
      if (from >= capacity) return capacity;
      uint32_t group = from & ~7u;
      uint64_t bytes;
      std::memcpy(&bytes, control + group, sizeof(bytes));
      bytes >>= (from - group) * 8;
      if (bytes != 0) return from + static_cast<uint32_t>(std::countr_zero(bytes)) / 8;
      for (group += 8; group < capacity; group += 8) {
        std::memcpy(&bytes, control + group, sizeof(bytes));
        if (bytes != 0) return group + static_cast<uint32_t>(std::countr_zero(bytes)) / 8;
      }
      return capacity;
    }
  };
  Slots slots() const {
    if (!hasStorage()) return Slots{};
    const uint32_t c = header()->capacity;
    std::byte* block = blockAddress();
    return Slots{metadataOf(block), keysOf(block, c), childrenOf(block, c), c};
  }
  bool isUsed(uint32_t slot) const { return slot < capacity() && metadata()[slot] != kFreeSlot; }
  Metadata metadataAt(uint32_t slot) const {
    invariant(slot < capacity(), "slot out of range");
    return metadata()[slot];
  }
  uint8_t keyAt(uint32_t slot) const {
    checkUsed(slot);
    return keys()[slot];
  }
  Child& childAt(uint32_t slot) {
    checkUsed(slot);
    return children()[slot];
  }
  const Child& childAt(uint32_t slot) const {
    checkUsed(slot);
    return children()[slot];
  }

  // Blocks that tables have moved out of (`moveToFreshBlock`), waiting to
  // be released together: linked through the blocks themselves (bytes
  // 8..15), each keeping its capacity, hence its length, in its header.
  class MovedOutBlocks {
   public:
    MovedOutBlocks() = default;
    MovedOutBlocks(const MovedOutBlocks&) = delete;
    MovedOutBlocks& operator=(const MovedOutBlocks&) = delete;

    void add(std::byte* block) {
      std::memcpy(block + kParentLinkOffset, &head_, sizeof(head_));
      head_ = block;
    }
    void releaseAll(Allocator allocator) {
      while (head_ != nullptr) {
        std::byte* next;
        std::memcpy(&next, head_ + kParentLinkOffset, sizeof(next));
        releaseBlock(allocator, head_);
        head_ = next;
      }
    }

   private:
    std::byte* head_ = nullptr;
  };

  // Copies the table's block, byte for byte, into a fresh block of the
  // same length and takes the copy; the old block goes to `movedOut`, no
  // longer read by the table.  The slots, and so the order of the
  // children, are unchanged; records of the children move with the block.
  // False (the table unchanged) when the fresh block cannot be had.
  bool moveToFreshBlock(Allocator allocator, MovedOutBlocks& movedOut) {
    std::byte* old = blockAddress();
    if (old == nullptr) return true;
    const size_t bytes = blockBytes(header()->capacity);
    void* fresh = allocator.rawAlloc(bytes, kBlockAlignment);
    if (fresh == nullptr) return false;
    std::memcpy(fresh, old, bytes);
    bits_ = reinterpret_cast<uintptr_t>(fresh) | (bits_ & kOwnerBit);
    movedOut.add(old);
    return true;
  }

  // Releases this table's block and, depth first, the table of every
  // child record below it (`Child` keeps its own table as `children`),
  // each child's table before the block that holds the child.  Works for
  // any depth without recursion and without memory: while a block waits
  // for its subtrees it is never read as a table again, so its header
  // holds the way back up (the parent block in bytes 8..15, the slot to
  // resume at in `size`).  The table has no storage afterwards; the owner
  // bit is kept.
  void releaseTree(Allocator allocator) {
    std::byte* block = blockAddress();
    bits_ &= kOwnerBit;
    if (block != nullptr) releaseBlocksFrom(allocator, block);
  }

 private:
  struct Header {
    uint32_t capacity;
    uint32_t size;
    uint32_t available;
    uint32_t spare;
  };
  static constexpr uintptr_t kOwnerBit = 1;
  static constexpr size_t kBlockAlignment = 8;
  static constexpr size_t kParentLinkOffset = 8;

  static constexpr uint32_t usableSlots(uint32_t capacity) {
    return static_cast<uint32_t>(uint64_t{capacity} * 80 / 100);
  }
  static size_t blockBytes(uint32_t capacity) {
    static_assert(alignof(Child) <= kBlockAlignment, "child records must fit the block alignment");
    static_assert(std::is_trivially_copyable_v<Child>, "child records are moved as bytes");
    return sizeof(Header) + size_t{capacity} * (2 + sizeof(Child));
  }

  std::byte* blockAddress() const { return reinterpret_cast<std::byte*>(bits_ & ~kOwnerBit); }
  Header* header() const { return reinterpret_cast<Header*>(blockAddress()); }
  static Metadata* metadataOf(std::byte* block) {
    return reinterpret_cast<Metadata*>(block + sizeof(Header));
  }
  static uint8_t* keysOf(std::byte* block, uint32_t capacity) {
    return reinterpret_cast<uint8_t*>(block + sizeof(Header) + capacity);
  }
  static Child* childrenOf(std::byte* block, uint32_t capacity) {
    return reinterpret_cast<Child*>(block + sizeof(Header) + 2 * size_t{capacity});
  }
  Metadata* metadata() const { return metadataOf(blockAddress()); }
  uint8_t* keys() const { return keysOf(blockAddress(), header()->capacity); }
  Child* children() const { return childrenOf(blockAddress(), header()->capacity); }

  void checkUsed(uint32_t slot) const { invariant(isUsed(slot), "slot is free or out of range"); }

  // The probe of getOrPut once growth is settled (available > 0).
  GetOrPutResult placeOrFind(uint8_t key) {
    if (auto slot = slotOf(key)) return GetOrPutResult{&childAt(*slot), true};
    const uint32_t slot = place(key);
    return GetOrPutResult{&children()[slot], false};
  }

  // Puts a key known to be absent into the first free slot from its home.
  uint32_t place(uint8_t key) {
    Header* h = header();
    invariant(h->available > 0, "placing into a full children table");
    const uint64_t hash = hashKeyByte(key);
    const uint32_t mask = h->capacity - 1;
    uint32_t slot = static_cast<uint32_t>(hash) & mask;
    while (metadata()[slot] != kFreeSlot) slot = (slot + 1) & mask;
    metadata()[slot] = usedMetadataOf(hash);
    keys()[slot] = key;
    h->available--;
    h->size++;
    return slot;
  }

  // The capacity for `size` children plus the one to come.
  static uint32_t grownCapacity(uint32_t size) {
    const uint64_t wanted = (uint64_t{size} + 1) * 100 / 80 + 1;
    uint32_t capacity = kMinCapacity;
    while (capacity < wanted) capacity *= 2;
    return capacity;
  }

  // Moves every entry into a new, larger block, in ascending old-slot
  // order.  False (table untouched) when the new block cannot be had.
  bool tryGrow(Allocator allocator) {
    const uint32_t newCapacity = grownCapacity(size());
    void* fresh = allocator.rawAlloc(blockBytes(newCapacity), kBlockAlignment);
    if (fresh == nullptr) return false;
    auto* block = static_cast<std::byte*>(fresh);
    new (block) Header{newCapacity, 0, usableSlots(newCapacity), 0};
    std::memset(metadataOf(block), kFreeSlot, newCapacity);
    ChildrenTable grown;
    grown.bits_ = reinterpret_cast<uintptr_t>(block) | (bits_ & kOwnerBit);
    for (uint32_t slot = nextUsedSlot(0); slot < capacity(); slot = nextUsedSlot(slot + 1)) {
      const uint32_t placed = grown.place(keys()[slot]);
      std::memcpy(&grown.children()[placed], &children()[slot], sizeof(Child));
    }
    releaseBlock(allocator, blockAddress());
    bits_ = grown.bits_;
    return true;
  }

  static void releaseBlock(Allocator allocator, std::byte* block) {
    if (block == nullptr) return;
    allocator.rawFree(block, blockBytes(reinterpret_cast<Header*>(block)->capacity),
                      kBlockAlignment);
  }

  // The table block of the first child at or after `slot` that has one;
  // `slot` is moved past that child.  Null when no child below remains.
  static std::byte* nextChildBlock(std::byte* block, uint32_t& slot) {
    const uint32_t capacity = reinterpret_cast<Header*>(block)->capacity;
    for (; slot < capacity; slot++) {
      if (metadataOf(block)[slot] == kFreeSlot) continue;
      std::byte* below = childrenOf(block, capacity)[slot].children.blockAddress();
      if (below != nullptr) {
        slot++;
        return below;
      }
    }
    return nullptr;
  }

  static void releaseBlocksFrom(Allocator allocator, std::byte* top) {
    std::byte* block = top;
    uint32_t slot = 0;
    std::byte* parent = nullptr;
    while (block != nullptr) {
      if (std::byte* below = nextChildBlock(block, slot)) {
        reinterpret_cast<Header*>(block)->size = slot;
        std::memcpy(block + kParentLinkOffset, &parent, sizeof(parent));
        parent = block;
        block = below;
        slot = 0;
        continue;
      }
      releaseBlock(allocator, block);
      block = parent;
      if (block == nullptr) break;
      slot = reinterpret_cast<Header*>(block)->size;
      std::memcpy(&parent, block + kParentLinkOffset, sizeof(parent));
    }
  }

  uintptr_t bits_ = 0;
};

}  // namespace morvane
