// Helpers shared by the trie tests: building tries from word lists, taking
// search results into standard strings, and reading a table's slots.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/gpa.h"
#include "base/list.h"
#include "src/trie/trie.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/support/c_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane::trie_test {

inline void insertAll(Trie& trie, const std::vector<std::string>& words) {
  for (const std::string& w : words) ASSERT_TRUE(trie.insert(w).has_value()) << w;
}

// Takes the words out of `list` (releasing them and the list).
inline std::vector<std::string> takeWords(Allocator allocator, StringList& list) {
  std::vector<std::string> out;
  for (Bytes w : list.items()) out.emplace_back(w);
  for (Bytes w : list.items()) allocator.free(w);
  list.deinit();
  return out;
}

// The result of a search that must succeed, in the order appended.
inline std::vector<std::string> search(const Trie& trie, std::string_view prefix) {
  StringList list(trie.allocator);
  auto outcome = trie.prefixSearch(list, prefix);
  EXPECT_TRUE(outcome.has_value()) << "search for \"" << prefix << "\" failed";
  return takeWords(trie.allocator, list);
}

// The used slots of a table as (slot, key) pairs, in slot order.
template <class Child>
std::vector<std::pair<uint32_t, char>> slotKeys(const ChildrenTable<Child>& table) {
  std::vector<std::pair<uint32_t, char>> out;
  for (uint32_t s = 0; s < table.capacity(); s++) {
    if (table.isUsed(s)) out.emplace_back(s, static_cast<char>(table.keyAt(s)));
  }
  return out;
}

// A failing allocator over a leak-checking backing; `leakFree` holds once
// every block made through it has been given back.
struct CheckedAllocator {
  GeneralPurposeAllocator backing;
  FailingAllocator failing;

  explicit CheckedAllocator(size_t failIndex = FailingAllocator::kNever,
                            FailingAllocator::Mode mode = FailingAllocator::Mode::onlyIndex)
      : failing(backing.allocator(), failIndex, mode) {}
  Allocator allocator() { return failing.allocator(); }
  bool leakFree() const {
    return backing.liveBlocks() == 0 && backing.invalidFrees() == 0 &&
           failing.allocations() == failing.deallocations() &&
           failing.allocatedBytes() == failing.freedBytes();
  }
};

// Counts the bytes held through it, and the most ever held at once since
// `startPeak`; blocks come from the C library.
class PeakCounter : public test_support::AllocatorWrapper<PeakCounter> {
 public:
  PeakCounter() : AllocatorWrapper(cAllocator()) {}
  size_t held() const { return held_; }
  // The most held at once since the last startPeak, beyond what was held then.
  size_t peakGrowth() const { return peak_ - base_; }
  void startPeak() { base_ = peak_ = held_; }

  void* alloc(size_t len, size_t alignment) {
    void* p = backing_.rawAlloc(len, alignment);
    if (p != nullptr) add(len);
    return p;
  }
  bool resize(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    if (!backing_.rawResize(memory, oldLen, alignment, newLen)) return false;
    held_ -= oldLen;
    add(newLen);
    return true;
  }
  void* remap(void* memory, size_t oldLen, size_t alignment, size_t newLen) {
    // A move holds both blocks for a moment: counted as such.
    void* p = backing_.rawRemap(memory, oldLen, alignment, newLen);
    if (p == nullptr) return nullptr;
    add(newLen);
    held_ -= oldLen;
    return p;
  }
  void free(void* memory, size_t len, size_t alignment) {
    backing_.rawFree(memory, len, alignment);
    held_ -= len;
  }

 private:
  void add(size_t bytes) {
    held_ += bytes;
    if (held_ > peak_) peak_ = held_;
  }

  size_t held_ = 0;
  size_t peak_ = 0;
  size_t base_ = 0;
};

}  // namespace morvane::trie_test
