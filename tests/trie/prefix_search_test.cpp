#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "src/trie/subtree_walk.h"
#include "src/trie/trie.h"
#include "tests/trie/trie_test_support.h"

namespace morvane {
namespace {

using trie_test::CheckedMemory;
using trie_test::insertAll;
using trie_test::search;
using trie_test::slotKeys;
using trie_test::takeWords;
using Words = std::vector<std::string>;

Words letters(char first, char last) {
  Words out;
  for (char c = first; c <= last; c++) out.push_back(std::string(1, c));
  return out;
}

struct SearchCase {
  Words inserted;
  std::string prefix;
  Words appended;
};

TEST(PrefixSearch, WordsComeOutInTableOrder) {
  const Words tea = {"to", "tea", "ted", "ten", "i", "in", "inn"};
  const Words car = {"car", "cat", "cab"};
  const Words af = {"a", "b", "c", "d", "e", "f"};
  const auto plus = [](Words w, const std::string& more) {
    w.push_back(more);
    return w;
  };
  const Words chain = {"", "a", "ab", "abc"};
  const SearchCase cases[] = {
      {tea, "", {"i", "in", "inn", "to", "tea", "ten", "ted"}},
      {tea, "t", {"to", "tea", "ten", "ted"}},
      {tea, "te", {"tea", "ten", "ted"}},
      {tea, "i", {"i", "in", "inn"}},
      {tea, "in", {"in", "inn"}},
      {tea, "tea", {"tea"}},
      {tea, "teas", {}},
      {tea, "x", {}},
      {car, "", {"cab", "car", "cat"}},
      {car, "c", {"cab", "car", "cat"}},
      {car, "ca", {"cab", "car", "cat"}},
      {car, "car", {"car"}},
      {car, "cart", {}},
      {af, "", {"b", "a", "c", "e", "f", "d"}},
      {plus(af, "a"), "", {"a", "d", "b", "c", "e", "f"}},
      {plus(af, "ab"), "", {"a", "ab", "d", "b", "c", "e", "f"}},
      {plus(af, "x"), "", {"x", "a", "d", "b", "c", "e", "f"}},
      {plus(af, "g"), "", {"a", "g", "d", "b", "c", "e", "f"}},
      {{"tea", "ten", "ted"}, "", {"tea", "ten", "ted"}},
      {{"ted", "ten", "tea"}, "", {"ten", "tea", "ted"}},
      {{"d", "j"}, "", {"j", "d"}},
      {{"j", "d"}, "", {"d", "j"}},
      {chain, "", {"", "a", "ab", "abc"}},
      {chain, "a", {"a", "ab", "abc"}},
      {chain, "abc", {"abc"}},
      {chain, "abcd", {}},
      {letters('a', 'z'), "", {"d", "l", "z", "m", "b", "n", "c", "v", "k", "s", "e", "h", "y",
                               "q", "x", "j", "a", "g", "p", "o", "t", "u", "i", "r", "f", "w"}},
      {letters('0', '9'), "", {"2", "7", "3", "6", "0", "5", "9", "4", "1", "8"}},
      {{}, "", {}},
      {{}, "a", {}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\" after " + std::to_string(c.inserted.size()) +
                 " words, first " + (c.inserted.empty() ? "-" : c.inserted[0]));
    CheckedMemory a;
    Trie trie = Trie::init(a.allocator());
    insertAll(trie, c.inserted);
    EXPECT_EQ(search(trie, c.prefix), c.appended);
    trie.deinit();
    EXPECT_TRUE(a.leakFree()) << a.report();
  }
}

TEST(PrefixSearch, AppendsAfterWhatTheListHolds) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  insertAll(trie, {"car", "cat", "cab"});
  StringList list(a.allocator());
  OwnedBytes keep = *a.allocator().dupe("keep");
  ASSERT_TRUE(list.append(view(keep)).has_value());
  ASSERT_TRUE(trie.prefixSearch(list, "ca").has_value());
  EXPECT_EQ(takeWords(a.allocator(), list), (Words{"keep", "cab", "car", "cat"}));
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

TEST(PrefixSearch, ResultsAreIndependentCopies) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  insertAll(trie, {"to", "tea", "ted"});
  StringList list(a.allocator());
  ASSERT_TRUE(trie.prefixSearch(list, "t").has_value());
  for (Bytes w : list.items()) std::fill_n(const_cast<char*>(w.data()), w.size(), '#');
  EXPECT_EQ(takeWords(a.allocator(), list), (Words{"##", "###", "###"}));
  EXPECT_EQ(search(trie, "t"), (Words{"to", "tea", "ted"}));
  EXPECT_TRUE(trie.contains("tea"));
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// ---- running out of memory ---------------------------------------------

struct Insert {
  std::string word;
};
struct Search {
  std::string prefix;
};
using Step = std::variant<Insert, Search>;

// Insertions that fill and grow the root's table, re-insert stored words,
// leave nodes behind when they fail, and searches whose lists grow.
const std::vector<Step>& script() {
  static const std::vector<Step> steps = {
      Insert{"to"},  Insert{"tea"}, Search{"t"},     Insert{"ted"},  Insert{"ten"},
      Insert{"i"},   Insert{"in"},  Search{""},      Insert{"inn"},  Insert{"a"},
      Insert{"b"},   Insert{"c"},   Insert{"d"},     Search{"i"},    Insert{"tea"},
      Insert{"e"},   Insert{"f"},   Insert{"g"},     Search{""},     Insert{""},
      Insert{"teapot"}, Insert{"teacup"}, Search{"te"}, Search{"tea"}, Search{"x"},
      Insert{"a"},   Search{""},
  };
  return steps;
}

bool startsWith(const std::string& word, const std::string& prefix) {
  return word.compare(0, prefix.size(), prefix) == 0;
}

class SweepRun {
 public:
  SweepRun(size_t failIndex, FailingAllocator::Mode mode)
      : mode_(mode), a_(failIndex, mode), trie_(Trie::init(a_.allocator())) {}

  void run() {
    for (const Step& step : script()) {
      if (auto* insert = std::get_if<Insert>(&step)) {
        doInsert(insert->word);
      } else {
        doSearch(std::get<Search>(step).prefix);
      }
      checkMembership();
    }
    trie_.deinit();
    EXPECT_TRUE(a_.leakFree()) << a_.report();
  }
  bool failedSomewhere() const { return a_.failing.hasInducedFailure(); }

 private:
  void doInsert(const std::string& word) {
    auto outcome = trie_.insert(word);
    if (outcome) {
      stored_.insert(word);
    } else {
      EXPECT_EQ(outcome.error(), Error::OutOfMemory);
    }
  }

  void doSearch(const std::string& prefix) {
    StringList list(a_.allocator());
    auto outcome = trie_.prefixSearch(list, prefix);
    const Words got = takeWords(a_.allocator(), list);
    std::set<std::string> expected;
    for (const std::string& w : stored_) {
      if (startsWith(w, prefix)) expected.insert(w);
    }
    const std::set<std::string> gotSet(got.begin(), got.end());
    EXPECT_EQ(gotSet.size(), got.size()) << "a word appended twice";
    if (outcome) {
      EXPECT_EQ(gotSet, expected) << "prefix \"" << prefix << "\"";
      return;
    }
    EXPECT_EQ(outcome.error(), Error::OutOfMemory);
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), gotSet.begin(), gotSet.end()));
    if (!exhausted()) {
      // Memory is back: the full result starts with what the failed one held.
      const Words full = search(trie_, prefix);
      ASSERT_LE(got.size(), full.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
    }
  }

  void checkMembership() {
    for (const Step& step : script()) {
      const std::string* word = nullptr;
      if (auto* insert = std::get_if<Insert>(&step)) word = &insert->word;
      if (auto* s = std::get_if<Search>(&step)) word = &s->prefix;
      EXPECT_EQ(trie_.contains(*word), stored_.count(*word) == 1) << "word \"" << *word << "\"";
    }
  }

  bool exhausted() const { return mode_ == FailingAllocator::Mode::fromIndexOn; }

  FailingAllocator::Mode mode_;
  CheckedMemory a_;
  Trie trie_;
  std::set<std::string> stored_;
};

TEST(PrefixSearch, OutOfMemoryAtEveryAllocation) {
  for (auto mode : {FailingAllocator::Mode::onlyIndex, FailingAllocator::Mode::fromIndexOn}) {
    size_t failIndex = 0;
    for (;; failIndex++) {
      SCOPED_TRACE("failing allocation " + std::to_string(failIndex));
      SweepRun run(failIndex, mode);
      run.run();
      if (!run.failedSomewhere()) break;
    }
    EXPECT_GT(failIndex, 40u) << "the script should make many allocations";
  }
}

// Walks the subtree of `start` with only three inline frames, failing
// each allocation of the walk in turn until a walk runs whole: each failed
// walk stops with OutOfMemory, holding the words found so far in order,
// and nothing else stays allocated.  Gives the number of failed walks.
size_t sweepWalkFailures(const TrieNode& start, const Words& expected) {
  for (size_t failIndex = 0;; failIndex++) {
    SCOPED_TRACE("failing allocation " + std::to_string(failIndex));
    CheckedMemory walkMemory(failIndex);
    StringList list(walkMemory.allocator());
    WalkFrame frames[3];
    auto outcome = collectSubtreeWords(walkMemory.allocator(), "", start, list, frames);
    const Words got = takeWords(walkMemory.allocator(), list);
    EXPECT_TRUE(walkMemory.leakFree()) << walkMemory.report();
    if (outcome) {
      EXPECT_EQ(got, expected);
      EXPECT_FALSE(walkMemory.failing.hasInducedFailure());
      return failIndex;
    }
    EXPECT_EQ(outcome.error(), Error::OutOfMemory);
    EXPECT_TRUE(got.size() <= expected.size() &&
                std::equal(got.begin(), got.end(), expected.begin()));
  }
}

// The walk's frames beyond the inline ones spill to the allocator; a
// small inline array shows the spill path gives the same words and fails
// as cleanly as the rest of the walk.
TEST(PrefixSearch, WalkSpillsFramesBeyondTheInlineOnes) {
  CheckedMemory trieMemory;
  Trie trie = Trie::init(trieMemory.allocator());
  const Words words = {"abcdefghijklmnopqrstuvwxyz", "abcdex", "abz", "q", "abcdefghijklmnopq!"};
  insertAll(trie, words);
  const Words expected = search(trie, "");
  ASSERT_EQ(expected.size(), words.size());
  sweepWalkFailures(*trie.root, expected);
  trie.deinit();
}

// ---- long words ------------------------------------------------------------

// The words of the subtree of `node` (whose word is `word`) in search
// order, read straight from the tables' slots: pre-order, slot order.
void wordsInSlotOrder(const TrieNode& node, const std::string& word, Words& out) {
  if (node.endsWord()) out.push_back(word);
  for (auto [slot, key] : slotKeys(node.children)) {
    wordsInSlotOrder(node.children.childAt(slot), word + key, out);
  }
}

const TrieNode& nodeOf(const Trie& trie, const std::string& word) {
  const TrieNode* node = &*trie.root;
  for (char c : word) node = node->children.get(static_cast<uint8_t>(c));
  return *node;
}

// A client can store one word as long as a request carries and list it:
// the search must hold memory in proportion to the word, not to the square
// of its length.  What it needs: the copy of the word, the word of the
// node being visited, and one 8-byte frame per level (twice that for a
// moment while the frames grow), so less than 16 bytes per byte of word.
TEST(PrefixSearch, DeepWalkHoldsMemoryLinearInTheWordLength) {
  constexpr size_t kLength = 8000;
  std::string deep(kLength, ' ');
  for (size_t i = 0; i < kLength; i++) deep[i] = static_cast<char>('a' + i * 7 % 26);
  test_support::CheckingAllocator checking;
  Trie trie = Trie::init(checking.allocator());
  insertAll(trie, {deep});
  for (const std::string& prefix : {std::string(), deep.substr(0, 3)}) {
    SCOPED_TRACE("prefix of " + std::to_string(prefix.size()) + " bytes");
    const size_t heldBefore = checking.liveBytes();
    StringList list(checking.allocator());
    checking.restartPeak();
    ASSERT_TRUE(trie.prefixSearch(list, prefix).has_value());
    EXPECT_LT(checking.peakBytes() - heldBefore, 16 * kLength);
    EXPECT_EQ(takeWords(checking.allocator(), list), Words{deep});
    EXPECT_EQ(checking.liveBytes(), heldBefore);
  }
  trie.deinit();
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Words long enough to outgrow the walk's word buffer (64 bytes at first)
// three times, branching off one another so that the walk climbs back up
// between them and forms shorter words in the same buffer again.
Words branchingLongWords() {
  const auto run = [](char c, size_t n) { return std::string(n, c); };
  return {run('a', 100) + "1",
          run('a', 50) + run('b', 200),
          run('a', 50) + run('b', 100) + run('c', 300),
          run('a', 50) + run('b', 100) + "d",
          run('a', 20),
          "z",
          run('a', 50) + run('b', 250) + "e"};
}

TEST(PrefixSearch, LongWordsComeOutExactly) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  const Words words = branchingLongWords();
  insertAll(trie, words);
  const std::string stem = std::string(50, 'a') + "bb";
  for (const std::string& prefix : {std::string(), std::string("aaaa"), stem}) {
    SCOPED_TRACE("prefix of " + std::to_string(prefix.size()) + " bytes");
    Words expected;
    wordsInSlotOrder(nodeOf(trie, prefix), prefix, expected);
    std::set<std::string> stored;
    for (const std::string& w : words) {
      if (startsWith(w, prefix)) stored.insert(w);
    }
    ASSERT_EQ(std::set<std::string>(expected.begin(), expected.end()), stored);
    EXPECT_EQ(search(trie, prefix), expected);
  }
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// A search whose walk goes past the inline frames, climbs back above
// them, and goes past them again from a node with two children: the
// frames spilled on the first descent must be gone before the second, or
// the walk resumes the second branch's parent at a stale node.  With the
// start word "a", the words' nodes of 255 "a"s take the first 255 frames,
// so the nodes below "...ab" and "...ac" spill.
TEST(PrefixSearch, WalkSpillsAgainAfterClimbingBackAboveTheInlineFrames) {
  CheckedMemory a;
  Trie trie = Trie::init(a.allocator());
  const std::string stem(Trie::kInlineWalkLevels - 1, 'a');
  const Words words = {stem + "bxy", stem + "cxy", stem + "czy"};
  insertAll(trie, words);
  Words expected;
  wordsInSlotOrder(nodeOf(trie, "a"), "a", expected);
  ASSERT_EQ(std::set<std::string>(expected.begin(), expected.end()),
            std::set<std::string>(words.begin(), words.end()));
  EXPECT_EQ(search(trie, "a"), expected);
  trie.deinit();
  EXPECT_TRUE(a.leakFree()) << a.report();
}

// Every allocation of that walk failed in turn, with few inline frames so
// that the spilled frames grow too, and the path buffer with them.
TEST(PrefixSearch, LongWordsOutOfMemoryAtEveryAllocation) {
  CheckedMemory trieMemory;
  Trie trie = Trie::init(trieMemory.allocator());
  insertAll(trie, branchingLongWords());
  const Words expected = search(trie, "");
  EXPECT_GT(sweepWalkFailures(*trie.root, expected), expected.size())
      << "the walk's own blocks should be failed too";
  trie.deinit();
}

}  // namespace
}  // namespace morvane
