#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/trie/trie.h"
#include "tests/trie/trie_test_support.h"

namespace morvane {
namespace {

using trie_test::CheckedMemory;
using trie_test::insertAll;
using trie_test::search;
using std::string_literals::operator""s;

TEST(Trie, NewTrieHoldsNothingAndAllocatesNothing) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  EXPECT_FALSE(trie.root.has_value());
  EXPECT_FALSE(trie.contains(""));
  EXPECT_FALSE(trie.contains("a"));
  trie.deinit();
  EXPECT_FALSE(trie.root.has_value());
  EXPECT_EQ(a.failing.attempts(), 0u);
}

TEST(Trie, EmptyWordNeedsNoMemory) {
  CheckedMemory exhausted(0, FailingAllocator::Mode::fromIndexOn);
  Trie trie = Trie::init(exhausted.allocator());
  ASSERT_TRUE(trie.insert("").has_value());
  EXPECT_TRUE(trie.root.has_value());
  EXPECT_TRUE(trie.contains(""));
  EXPECT_FALSE(trie.contains("a"));
  EXPECT_EQ(exhausted.failing.attempts(), 0u);
  trie.deinit();
}

TEST(Trie, ContainsExactlyTheStoredWords) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  const std::vector<std::string> stored = {"apple", "\x00"s, "\xff\x00\xff"s, "a\r\n", "\n"};
  insertAll(trie, stored);
  for (const std::string& w : stored) EXPECT_TRUE(trie.contains(w)) << w;
  const std::vector<std::string> absent = {"",     "app", "apples", "Apple", "\x00\x00"s,
                                           "\xff", "a\r", "\r\n",   "a"};
  const size_t attempts = a.failing.attempts();
  for (const std::string& w : absent) EXPECT_FALSE(trie.contains(w)) << w;
  EXPECT_EQ(a.failing.attempts(), attempts);
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// Allocation 0 is the root's table, 1 the table of "a", 2 that of "ab".
TEST(Trie, FailedInsertionKeepsItsNodesAndStoresNothing) {
  CheckedMemory a(2);
  Trie trie = Trie::init(a.allocator());
  auto failed = trie.insert("abc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::OutOfMemory);
  ASSERT_TRUE(trie.root.has_value());
  const TrieNode* nodeA = trie.root->children.get('a');
  ASSERT_NE(nodeA, nullptr);
  const TrieNode* nodeAB = nodeA->children.get('b');
  ASSERT_NE(nodeAB, nullptr);
  EXPECT_EQ(nodeAB->children.capacity(), 0u);
  for (const char* w : {"", "a", "ab", "abc"}) EXPECT_FALSE(trie.contains(w)) << w;
  EXPECT_TRUE(search(trie, "").empty());
  EXPECT_TRUE(search(trie, "ab").empty());

  // Usable afterwards: the same word goes in, a word below the left-over
  // nodes is found under their prefix.
  insertAll(trie, {"abc", "abd"});
  EXPECT_TRUE(trie.contains("abc"));
  EXPECT_FALSE(trie.contains("ab"));
  EXPECT_EQ(search(trie, "a"), (std::vector<std::string>{"abc", "abd"}));
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

TEST(Trie, InsertionThroughExistingNodesSucceedsWithoutMemory) {
  CheckedMemory a(3, FailingAllocator::Mode::fromIndexOn);
  Trie trie = Trie::init(a.allocator());
  insertAll(trie, {"abc"});  // allocations 0..2: tables of "", "a", "ab"
  EXPECT_TRUE(trie.insert("ab").has_value());
  EXPECT_TRUE(trie.insert("abc").has_value());
  EXPECT_TRUE(trie.insert("").has_value());
  EXPECT_TRUE(trie.insert("b").has_value());  // a leaf in a table with room
  EXPECT_FALSE(trie.insert("abcd").has_value());  // needs the table of "abc"
  EXPECT_TRUE(trie.contains("ab"));
  EXPECT_TRUE(trie.contains("b"));
  EXPECT_TRUE(trie.contains(""));
  EXPECT_FALSE(trie.contains("abcd"));
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

TEST(Trie, DeinitReleasesEveryTable) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  std::vector<std::string> words;
  for (unsigned i = 0; i < 3000; i++) {
    std::string w;
    for (unsigned v = i * 2654435761u; v != 0; v /= 7) w.push_back(static_cast<char>(v % 251));
    words.push_back(w);
  }
  insertAll(trie, words);
  for (const std::string& w : words) ASSERT_TRUE(trie.contains(w));
  EXPECT_GT(a.checking.liveBlocks(), 1000u);
  trie.deinit();
  EXPECT_FALSE(trie.root.has_value());
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// A client can send a word almost as long as a receive (8192 bytes less
// the command and the name); a word of the full 8192 bytes covers that,
// and insertion, membership, search and release must all handle a path
// that deep.
TEST(Trie, WordOf8192Bytes) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  std::string deep;
  for (size_t i = 0; i < 8192; i++) deep.push_back(static_cast<char>('a' + i % 3));
  const std::string half = deep.substr(0, 4096);
  const std::string branch = half + "z";
  insertAll(trie, {deep, half, branch, ""});
  EXPECT_TRUE(trie.contains(deep));
  EXPECT_TRUE(trie.contains(half));
  EXPECT_FALSE(trie.contains(deep.substr(0, 8191)));
  EXPECT_FALSE(trie.contains(deep + "a"));

  // Below the empty prefix: 8193 levels.  At the node of `half` the next
  // byte of `deep` is "b" (home slot 0), which comes before "z" (slot 1).
  const std::vector<std::string> below = {half, deep, branch};
  std::vector<std::string> all = below;
  all.insert(all.begin(), "");
  EXPECT_EQ(search(trie, ""), all);
  EXPECT_EQ(search(trie, half), below);
  EXPECT_EQ(search(trie, deep), std::vector<std::string>{deep});
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

}  // namespace
}  // namespace morvane
