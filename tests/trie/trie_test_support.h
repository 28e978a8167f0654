// Helpers shared by the trie tests: building tries from word lists, taking
// search results into standard strings, reading a table's slots, and the
// memory the tests run on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/list.h"
#include "src/trie/trie.h"
#include "tests/support/checking_allocator.h"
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

// The trie tests' memory: a failing allocator over the checking allocator,
// so that every release must name a live block with its exact length.
// `leakFree` holds once every block made through it has been given back;
// `report` names any that was not.
struct CheckedMemory {
  test_support::CheckingAllocator checking;
  FailingAllocator failing;

  explicit CheckedMemory(size_t failIndex = FailingAllocator::kNever,
                         FailingAllocator::Mode mode = FailingAllocator::Mode::onlyIndex)
      : failing(checking.allocator(), failIndex, mode) {}
  Allocator allocator() { return failing.allocator(); }
  bool leakFree() const {
    return checking.clean() && failing.allocations() == failing.deallocations() &&
           failing.allocatedBytes() == failing.freedBytes();
  }
  std::string report() const { return checking.report(); }
};

}  // namespace morvane::trie_test
