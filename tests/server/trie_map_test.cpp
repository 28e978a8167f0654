#include "src/server/trie_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/owned.h"
#include "src/trie/trie.h"
#include "tests/support/allocator_wrapper.h"
#include "tests/support/c_allocator.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

using test_support::CheckingAllocator;

// A name copy and a trie holding `word`, both made by `allocator`, as
// `set` makes them; empty holders when an allocation fails.
struct Made {
  std::optional<OwnedString> name;
  std::optional<Owned<Trie>> trie;
};

Made makeEntry(Allocator allocator, const std::string& name, Bytes word) {
  Made made;
  auto copy = allocator.dupe(name);
  if (!copy) return made;
  made.name.emplace(allocator, *copy);
  auto trie = allocator.create<Trie>(Trie::init(allocator));
  if (!trie) return made;
  made.trie.emplace(allocator, *trie);
  (void)(*trie)->insert(word);
  return made;
}

// Stores name and trie; the map owns both once the put succeeds.
Outcome<void> put(TrieMap& map, Made& made) {
  MV_TRY(map.put(view(*made.name), made.trie->get()));
  made.name->release();
  made.trie->release();
  return {};
}

TEST(TrieMap, NamesCompareByContentAndCase) {
  CheckingAllocator checking;
  {
    TrieMap map(checking.allocator());
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) names.push_back("name" + std::to_string(i));
    names.push_back("T");
    names.push_back("");
    std::vector<Trie*> tries;
    for (const std::string& name : names) {
      Made made = makeEntry(checking.allocator(), name, name);
      tries.push_back(made.trie->get());
      ASSERT_TRUE(put(map, made));
    }
    for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(map.get(names[i]), tries[i]);
    EXPECT_EQ(map.get("t"), nullptr);
    EXPECT_EQ(map.get("name100"), nullptr);
    EXPECT_EQ(map.size(), names.size());
  }
  // The map released every name, every trie with its tables, and its storage.
  EXPECT_TRUE(checking.clean()) << checking.report();
}

TEST(TrieMap, FailedAllocationLeavesTheMapUnchangedAndNothingHeld) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back("n" + std::to_string(i));
  for (size_t failAt = 0;; failAt++) {
    CheckingAllocator checking;
    FailingAllocator failing(checking.allocator(), failAt);
    {
      TrieMap map(failing.allocator());
      std::vector<size_t> stored;
      for (size_t i = 0; i < names.size(); i++) {
        Made made = makeEntry(failing.allocator(), names[i], "w");
        if (!made.trie) continue;
        if (auto added = put(map, made); added) {
          stored.push_back(i);
        } else {
          EXPECT_EQ(added.error(), Error::OutOfMemory);
          EXPECT_EQ(map.get(names[i]), nullptr);
        }
      }
      EXPECT_EQ(map.size(), stored.size());
      for (size_t i : stored) EXPECT_NE(map.get(names[i]), nullptr);
    }
    EXPECT_TRUE(checking.clean()) << failAt << "\n" << checking.report();
    if (!failing.hasInducedFailure()) break;
  }
}

// Records the address of every release, in order.
class ReleaseLog : public test_support::AllocatorWrapper<ReleaseLog> {
 public:
  ReleaseLog() : AllocatorWrapper(cAllocator()) {}
  std::vector<const void*> released;

  void free(void* memory, size_t len, size_t alignment) {
    released.push_back(memory);
    backing_.rawFree(memory, len, alignment);
  }
};

// Each entry goes whole before the next: the trie's tables, then its
// record, then its name; the entry storage goes last.
TEST(TrieMap, ReleasesEachTrieThenItsNameThenTheStorage) {
  ReleaseLog log;
  std::vector<const void*> records;
  std::vector<const void*> nameBytes;
  {
    TrieMap map(log.allocator());
    for (const char* name : {"a", "b", "c"}) {
      Made made = makeEntry(log.allocator(), name, "xy");
      records.push_back(made.trie->get());
      nameBytes.push_back(made.name->get().data());
      ASSERT_TRUE(put(map, made));
    }
    ASSERT_TRUE(log.released.empty());
  }
  // Per trie of the one word "xy": two tables (the root's and that of "x";
  // the node of "xy" has none), then the record, then the name.
  ASSERT_EQ(log.released.size(), 3 * (2 + 1 + 1) + 1);
  std::vector<size_t> recordAt;
  for (size_t i = 0; i < log.released.size(); i++) {
    for (size_t k = 0; k < records.size(); k++) {
      if (log.released[i] == records[k]) {
        recordAt.push_back(i);
        ASSERT_LT(i + 1, log.released.size());
        EXPECT_EQ(log.released[i + 1], nameBytes[k]) << "the name follows its trie";
        EXPECT_EQ(i % 4, 2u) << "the trie's two tables come first";
      }
    }
  }
  EXPECT_EQ(recordAt.size(), 3u);
}

}  // namespace
}  // namespace morvane
