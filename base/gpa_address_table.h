// A hash table keyed by address, for the general-purpose allocator's own
// bookkeeping (its chunks, its large blocks).
//
// It cannot allocate through the allocator it serves, so its slots live in
// pages mapped for it (page_memory.h).  Open addressing with linear
// probing over a power-of-two number of slots, at most half of them used;
// a key of 0 marks a free slot.  Removal shifts the following entries of
// the probe run back, so no tombstones build up and lookups stay O(1).
//
//   slots_ -> [ Entry | Entry(key 0 = free) | Entry | ... ]   capacity_
//
// `Entry` is trivial, with a `uintptr_t key` member.  The table owns its
// slots and nothing the entries point to.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/page_memory.h"

namespace morvane::gpa {

template <class Entry>
class AddressTable {
 public:
  size_t size() const { return count_; }
  size_t storageBytes() const { return roundUpTo(capacity_ * sizeof(Entry), kPageSize); }

  // The entry of `key`, or null; 0 (the free mark) is never a key.
  Entry* find(uintptr_t key) {
    if (capacity_ == 0 || key == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }

  // A zeroed entry for `key` (not present yet); null when no memory is
  // left to grow the table.
  Entry* insert(uintptr_t key) {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return nullptr;
    size_t i = home(key);
    while (slots_[i].key != 0) i = (i + 1) & (capacity_ - 1);
    std::memset(static_cast<void*>(&slots_[i]), 0, sizeof(Entry));
    slots_[i].key = key;
    count_++;
    return &slots_[i];
  }

  void erase(Entry* entry) {
    size_t hole = static_cast<size_t>(entry - slots_);
    size_t mask = capacity_ - 1;
    for (size_t i = (hole + 1) & mask; slots_[i].key != 0; i = (i + 1) & mask) {
      // An entry may fill the hole when its home lies cyclically outside
      // (hole, i]: probing from its home reaches the hole before i.
      size_t distanceToEntry = (i - home(slots_[i].key)) & mask;
      size_t distanceToHole = (i - hole) & mask;
      if (distanceToEntry >= distanceToHole) {
        slots_[hole] = slots_[i];
        hole = i;
      }
    }
    slots_[hole].key = 0;
    count_--;
  }

  template <class F>
  void forEach(F&& visit) {
    for (size_t i = 0; i < capacity_; i++) {
      if (slots_[i].key != 0) visit(slots_[i]);
    }
  }

  void release() {
    if (slots_ != nullptr) unmapPages(slots_, storageBytes());
    slots_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

 private:
  size_t home(uintptr_t key) const {
    // Fibonacci hashing: the high bits of the product mix every key bit.
    uint64_t mixed = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> (64 - log2Capacity_));
  }

  bool grow() {
    size_t newCapacity = capacity_ == 0 ? kPageSize / sizeof(Entry) : capacity_ * 2;
    if (newCapacity < 16) newCapacity = 16;
    newCapacity = std::bit_ceil(newCapacity);
    auto* fresh = static_cast<Entry*>(
        mapPages(roundUpTo(newCapacity * sizeof(Entry), kPageSize), kPageSize));
    if (fresh == nullptr) return false;
    AddressTable old = *this;
    slots_ = fresh;
    capacity_ = newCapacity;
    log2Capacity_ = static_cast<unsigned>(std::countr_zero(newCapacity));
    count_ = 0;
    old.forEach([&](const Entry& e) { *insertFresh(e.key) = e; });
    old.release();
    return true;
  }

  Entry* insertFresh(uintptr_t key) {
    size_t i = home(key);
    while (slots_[i].key != 0) i = (i + 1) & (capacity_ - 1);
    count_++;
    return &slots_[i];
  }

  Entry* slots_ = nullptr;
  size_t capacity_ = 0;
  unsigned log2Capacity_ = 0;
  size_t count_ = 0;
};

}  // namespace morvane::gpa
