/*
 * Tests the open-addressed children table through a trie and on its own. The checks cover the
 * one-byte key hash and home slots, probing upward with wraparound, and doubling growth that
 * reinserts keys in old slot order. They also cover the 80% load limit, failed growth under an
 * exhausted allocator, and lookups that never allocate.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/trie/children_table.h"
#include "src/trie/key_hash.h"
#include "src/trie/trie.h"
#include "tests/trie/trie_test_support.h"

namespace morvane {
namespace {

using trie_test::CheckedMemory;
using trie_test::insertAll;
using trie_test::slotKeys;
using Slots = std::vector<std::pair<uint32_t, char>>;

// Home slot at capacity 8 is the low three bits of the hash, e.g. 'a' ends in 0x31, and 0x31 & 7 =
// 1. Used metadata is the fingerprint with bit 0x80 set.
TEST(KeyHash, OneByteHashFingerprintAndHomeSlot) {
  struct Case {
    uint8_t key;
    uint64_t hash;
    uint8_t fingerprint;
    uint32_t homeSlotAt8;
  };
  const Case cases[] = {
      {'a', 0x28d2053309d28531ull, 0x14, 1},
      {'b', 0xe15f3e4fbf5e6f98ull, 0x70, 0},
      {'0', 0xc08581513804b5e4ull, 0x60, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<char>(c.key));
    EXPECT_EQ(wyhashOneByte(c.key), c.hash);
    EXPECT_EQ(hashKeyByte(c.key), c.hash);
    EXPECT_EQ(fingerprintOf(c.hash), c.fingerprint);
    EXPECT_EQ(usedMetadataOf(c.hash), 0x80 | c.fingerprint);
    EXPECT_EQ(c.hash & 7, c.homeSlotAt8);
  }
}

// Capacity 8 holds 8*80/100 = 6 keys, so six one-letter words fill it exactly.
TEST(ChildTable, PlacementThenGrowthInOldSlotOrder) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  insertAll(trie, {"a", "b", "c", "d", "e", "f"});
  const auto& root = trie.root->children;
  EXPECT_EQ(root.capacity(), 8u);
  EXPECT_EQ(root.size(), 6u);
  EXPECT_EQ(root.available(), 0u);
  // e and f share home slot 4; f, placed later, moves up.
  EXPECT_EQ(slotKeys(root), (Slots{{0, 'b'}, {1, 'a'}, {2, 'c'}, {4, 'e'}, {5, 'f'}, {7, 'd'}}));
  EXPECT_EQ(root.metadataAt(1), 0x80 | 0x14);
  EXPECT_EQ(root.metadataAt(3), kFreeSlot);

  // A present key still triggers the growth check of a full table.
  insertAll(trie, {"a"});
  EXPECT_EQ(root.capacity(), 16u);
  EXPECT_EQ(root.size(), 6u);
  EXPECT_EQ(root.available(), 6u);
  EXPECT_EQ(slotKeys(root),
            (Slots{{1, 'a'}, {7, 'd'}, {8, 'b'}, {10, 'c'}, {12, 'e'}, {13, 'f'}}));
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// Both keys land on slot 7 here, as the cases show: whichever is inserted first keeps it, the
// other runs off the end and wraps to slot 0.
TEST(ChildTable, FirstPlacedKeepsTheSlotAndTheProbeWraps) {
  struct Case {
    std::vector<std::string> words;
    Slots slots;
  };
  const Case cases[] = {
      {{"d", "j"}, {{0, 'j'}, {7, 'd'}}},
      {{"j", "d"}, {{0, 'd'}, {7, 'j'}}},
  };
  for (const Case& c : cases) {
    CheckedMemory a;
    Trie trie = Trie::init(a.allocator());
    insertAll(trie, c.words);
    EXPECT_EQ(slotKeys(trie.root->children), c.slots) << c.words[0];
    trie.deinit();
  }
}

TEST(ChildTable, KeyIteratorYieldsKeysInSlotOrder) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  ChildrenTable<TrieNode> empty;
  // A table with no storage yields nothing on the first `next`.
  EXPECT_FALSE(empty.keyIterator().next().has_value());
  insertAll(trie, {"a", "b", "c", "d", "e", "f"});
  std::string keys;
  auto it = trie.root->children.keyIterator();
  while (auto k = it.next()) keys.push_back(static_cast<char>(*k));
  // Slot order from the placement test: b0 a1 c2 e4 f5 d7.
  EXPECT_EQ(keys, "bacefd");
  trie.deinit();
}

// Growth doubles when a key would exceed 80% of capacity: 6 of 8, 12 of 16, 25 of 32, 51 of 64,
// and so on, so the 7th, 13th and 26th keys each trigger one.
TEST(ChildTable, CapacityFollowsTheChildCount) {
  // Children count -> capacity, at each growth and just before the next.
  const std::pair<unsigned, uint32_t> expected[] = {
      {1, 8},    {6, 8},     {7, 16},    {12, 16},   {13, 32},  {25, 32},
      {26, 64},  {51, 64},   {52, 128},  {102, 128}, {103, 256}, {204, 256},
      {205, 512}, {256, 512}};
  CheckedMemory a;
  ChildrenTable<TrieNode> table;
  unsigned children = 0;
  for (auto [count, capacity] : expected) {
    for (; children < count; children++) {
      auto slot = table.getOrPut(a.allocator(), static_cast<uint8_t>(children));
      ASSERT_TRUE(slot.has_value());
      ASSERT_FALSE(slot->foundExisting);
      *slot->child = TrieNode::init();
      // Occupied plus available always equals the 80% limit after every insert.
      ASSERT_EQ(table.size() + table.available(), table.capacity() * 80 / 100);
    }
    EXPECT_EQ(table.capacity(), capacity) << count << " children";
    EXPECT_EQ(table.size(), count);
  }
  // One block per table: each growth released the block before it.
  EXPECT_EQ(a.failing.allocations() - a.failing.deallocations(), 1u);
  table.releaseTree(a.allocator());
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_TRUE(a.leakFree()) << a.report();
}

TEST(ChildTable, FailedGrowthKeepsTheTableAndFindsPresentKeys) {
  CheckedMemory a(FailingAllocator::kNever);
  CheckedMemory exhausted(0, FailingAllocator::Mode::fromIndexOn);
  ChildrenTable<TrieNode> table;
  for (char k : std::string("abcdef")) {
    auto slot = table.getOrPut(a.allocator(), static_cast<uint8_t>(k));
    ASSERT_TRUE(slot.has_value());
    *slot->child = TrieNode::init();
  }
  // Marking 'c' lets the later lookup show it got the existing node back, not a fresh one.
  table.get('c')->setEndsWord(true);
  const Slots before = slotKeys(table);

  // Full table, no memory: a present key is still found, a new one fails.
  auto present = table.getOrPut(exhausted.allocator(), 'c');
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->foundExisting);
  EXPECT_TRUE(present->child->endsWord());
  // An absent key needs a slot, the full table must grow, and growth cannot allocate, so the call
  // fails.
  auto absent = table.getOrPut(exhausted.allocator(), 'x');
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), Error::OutOfMemory);
  EXPECT_EQ(table.capacity(), 8u);
  EXPECT_EQ(table.size(), 6u);
  EXPECT_EQ(table.available(), 0u);
  // Slot layout is unchanged after the failure.
  EXPECT_EQ(slotKeys(table), before);
  EXPECT_EQ(exhausted.failing.allocations(), 0u);
  table.releaseTree(a.allocator());
  EXPECT_TRUE(a.leakFree()) << a.report();
}

TEST(ChildTable, LookupNeverAllocatesNorChanges) {
  CheckedMemory a;
  ChildrenTable<TrieNode> table;
  // A table without storage answers null instead of probing.
  EXPECT_EQ(table.get('a'), nullptr);  // no storage
  for (char k : std::string("abcdef")) {
    auto slot = table.getOrPut(a.allocator(), static_cast<uint8_t>(k));
    ASSERT_TRUE(slot.has_value());
    *slot->child = TrieNode::init();
  }
  // Counting attempts, not successes, proves `get` never even tries to allocate across all 256
  // byte keys.
  const size_t attempts = a.failing.attempts();
  for (unsigned k = 0; k < 256; k++) {
    const bool held = k >= 'a' && k <= 'f';
    EXPECT_EQ(table.get(static_cast<uint8_t>(k)) != nullptr, held) << k;
  }
  EXPECT_EQ(a.failing.attempts(), attempts);
  EXPECT_EQ(table.available(), 0u);  // a full table stays full under lookup
  table.releaseTree(a.allocator());
}

}  // namespace
}  // namespace morvane
