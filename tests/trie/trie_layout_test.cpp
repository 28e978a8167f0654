// Laying a trie out again: every search and membership test answers as
// before (the tables keep their bytes), the fresh tables are made in the
// order a search visits them, every old table is released, and a layout
// that runs out of memory anywhere leaves a whole trie.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/trie/trie.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/trie/trie_test_support.h"

namespace morvane {
namespace {

using trie_test::CheckedMemory;
using trie_test::insertAll;
using trie_test::search;

// Words from a fixed generator over a small alphabet, so that tables fill
// and grow; plus one letter of each kind, which grows the root's table.
std::vector<std::string> generatedWords(size_t count, size_t maxLength) {
  std::vector<std::string> words;
  uint32_t x = 2024;
  for (size_t i = 0; i < count; i++) {
    x = x * 1103515245 + 12345;
    std::string w(1 + (x >> 16) % maxLength, 'a');
    for (char& c : w) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>('a' + (x >> 16) % 9);
    }
    words.push_back(w);
  }
  for (char c = 'a'; c <= 'z'; c++) words.emplace_back(1, c);
  return words;
}

// The control bytes of every table, in the order a search visits the
// tables: pre-order, children in slot order.
void tablesInSearchOrder(const TrieNode& node, std::vector<const void*>& out) {
  if (!node.children.hasStorage()) return;
  auto slots = node.children.slots();
  out.push_back(slots.control);
  for (uint32_t s = slots.nextUsed(0); s < slots.capacity; s = slots.nextUsed(s + 1)) {
    tablesInSearchOrder(slots.children[s], out);
  }
}

struct Answers {
  std::vector<std::vector<std::string>> searches;
  std::vector<bool> members;
  bool operator==(const Answers&) const = default;
};

Answers answersOf(const Trie& trie, const std::vector<std::string>& words) {
  Answers a;
  for (const char* prefix : {"", "a", "ab", "abc", "i", "z"}) a.searches.push_back(search(trie, prefix));
  for (const std::string& w : words) {
    a.members.push_back(trie.contains(w));
    a.members.push_back(trie.contains(w + "i"));
  }
  return a;
}

TEST(TrieLayout, SearchesAndMembershipAnswerAsBeforeAndOldTablesAreReleased) {
  const std::vector<std::string> words = generatedWords(3000, 12);
  CheckedMemory memory;
  {
    Trie trie = Trie::init(memory.allocator());
    insertAll(trie, words);
    const Answers before = answersOf(trie, words);
    const size_t blocks = memory.checking.liveBlocks();
    trie.relayout();
    EXPECT_EQ(memory.checking.liveBlocks(), blocks) << "each table in one block, the old ones gone";
    EXPECT_TRUE(answersOf(trie, words) == before);
    trie.relayout();  // again: nothing changes either
    EXPECT_TRUE(answersOf(trie, words) == before);
  }
  EXPECT_TRUE(memory.leakFree()) << memory.report();
}

// Records the blocks it hands out, in order, while `recording`.
class RecordingAllocator : public test_support::AllocatorWrapper<RecordingAllocator> {
 public:
  explicit RecordingAllocator(Allocator backing) : AllocatorWrapper(backing) {}
  void* alloc(size_t len, size_t alignment) {
    void* p = backing_.rawAlloc(len, alignment);
    if (recording && p != nullptr) made.emplace_back(static_cast<const char*>(p), len);
    return p;
  }
  bool recording = false;
  std::vector<std::pair<const char*, size_t>> made;
};

// The fresh tables are made in exactly the order a search visits them,
// one block each, so that memory handed out in order is read in order.
TEST(TrieLayout, FreshTablesAreMadeInTheOrderASearchVisitsThem) {
  CheckedMemory memory;
  RecordingAllocator recording(memory.allocator());
  {
    Trie trie = Trie::init(recording.allocator());
    insertAll(trie, generatedWords(2000, 10));
    recording.recording = true;
    trie.relayout();
    recording.recording = false;
    std::vector<const void*> order;
    tablesInSearchOrder(*trie.root, order);
    ASSERT_EQ(recording.made.size(), order.size());
    for (size_t k = 0; k < order.size(); k++) {
      auto [block, length] = recording.made[k];
      const char* control = static_cast<const char*>(order[k]);
      EXPECT_TRUE(control >= block && control < block + length) << "table " << k;
    }
  }
  EXPECT_TRUE(memory.leakFree()) << memory.report();
}

// A deep word makes the layout spill its stack; whatever allocation
// fails, the trie answers as before and nothing leaks.
TEST(TrieLayout, EveryAllocationFailureLeavesAWholeTrie) {
  std::vector<std::string> words = generatedWords(60, 6);
  words.push_back(std::string(Trie::kInlineWalkLevels + 40, 'd'));
  size_t insertAttempts = 0, layoutAttempts = 0;
  Answers expected;
  {
    CheckedMemory counting;
    Trie trie = Trie::init(counting.allocator());
    insertAll(trie, words);
    insertAttempts = counting.failing.attempts();
    expected = answersOf(trie, words);
    const size_t beforeLayout = counting.failing.attempts();
    trie.relayout();
    layoutAttempts = counting.failing.attempts() - beforeLayout;
  }
  ASSERT_GT(layoutAttempts, Trie::kInlineWalkLevels) << "the deep word's tables, and a spill";
  for (size_t n = 0; n < layoutAttempts; n++) {
    CheckedMemory memory(insertAttempts + n);
    {
      Trie trie = Trie::init(memory.allocator());
      insertAll(trie, words);
      trie.relayout();
      EXPECT_TRUE(answersOf(trie, words) == expected) << "failing allocation " << n;
    }
    EXPECT_TRUE(memory.failing.hasInducedFailure());
    EXPECT_TRUE(memory.leakFree()) << "failing allocation " << n << ": " << memory.report();
  }
}

// A trie is worth laying out once enough tables were placed since its
// last layout: never while small, and not again until an eighth of its
// tables is new; storing words it holds places no table.
TEST(TrieLayout, IsScatteredOnceEnoughTablesWerePlacedSinceTheLastLayout) {
  CheckedMemory memory;
  Trie trie = Trie::init(memory.allocator());
  const std::vector<std::string> small = generatedWords(300, 8);
  insertAll(trie, small);
  EXPECT_FALSE(trie.isScattered()) << "a small trie";
  const std::vector<std::string> words = generatedWords(20000, 14);
  insertAll(trie, words);
  ASSERT_TRUE(trie.isScattered());
  trie.relayout();
  EXPECT_FALSE(trie.isScattered());
  insertAll(trie, words);  // all stored already: no table placed
  EXPECT_FALSE(trie.isScattered());
  std::vector<std::string> more;
  for (const std::string& w : words) more.push_back("q" + w);
  insertAll(trie, std::vector<std::string>(more.begin(), more.begin() + 100));
  EXPECT_FALSE(trie.isScattered()) << "a few new tables";
  insertAll(trie, more);
  EXPECT_TRUE(trie.isScattered()) << "as many new tables as there were";
}

// A table that grows moves to a new block as much as a new table is
// placed: thousands of full tables that each grow by a leaf (which has no
// table of its own) make the trie scattered too.
TEST(TrieLayout, TablesThatGrowCountAsPlaced) {
  CheckedMemory memory;
  Trie trie = Trie::init(memory.allocator());
  std::vector<std::string> parents;
  for (char a = 'a'; a < 'r'; a++) {
    for (char b = 'a'; b < 'r'; b++) {
      for (char c = 'a'; c < 'r'; c++) parents.push_back(std::string{a, b, c});
    }
  }
  ASSERT_GT(parents.size(), Trie::kRelayoutMinTables);
  std::vector<std::string> sixChildren, seventh;
  for (const std::string& p : parents) {
    for (char k = 's'; k < 'y'; k++) sixChildren.push_back(p + k);
    seventh.push_back(p + 'y');
  }
  insertAll(trie, sixChildren);
  trie.relayout();
  ASSERT_FALSE(trie.isScattered());
  insertAll(trie, seventh);  // each parent's table of 8 slots grows to 16
  EXPECT_TRUE(trie.isScattered());
}

}  // namespace
}  // namespace morvane
