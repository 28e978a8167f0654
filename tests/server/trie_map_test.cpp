#include "src/server/trie_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failing_allocator.h"

namespace morvane {
namespace {

Trie* fakeTrie(size_t i) { return reinterpret_cast<Trie*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

TEST(TrieMap, NamesCompareByContentAndCase) {
  FailingAllocator counting(cAllocator(), FailingAllocator::kNever);
  TrieMap map(counting.allocator());
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) names.push_back("name" + std::to_string(i));
  names.push_back("T");
  names.push_back("");
  for (size_t i = 0; i < names.size(); i++) ASSERT_TRUE(map.put(names[i], fakeTrie(i)));
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(map.get(std::string(names[i])), fakeTrie(i));
  EXPECT_EQ(map.get("t"), nullptr);
  EXPECT_EQ(map.get("name100"), nullptr);
  EXPECT_EQ(map.size(), names.size());
  map.deinit();
  EXPECT_EQ(counting.allocatedBytes(), counting.freedBytes());
}

TEST(TrieMap, FailedGrowthLeavesTheMapUnchanged) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; i++) names.push_back("n" + std::to_string(i));
  for (size_t failAt = 0; failAt < 4; failAt++) {
    FailingAllocator failing(cAllocator(), failAt);
    TrieMap map(failing.allocator());
    std::vector<size_t> stored;
    for (size_t i = 0; i < names.size(); i++) {
      auto put = map.put(names[i], fakeTrie(i));
      if (put) {
        stored.push_back(i);
      } else {
        EXPECT_EQ(put.error(), Error::OutOfMemory);
        EXPECT_EQ(map.get(names[i]), nullptr);
      }
    }
    EXPECT_EQ(map.size(), stored.size());
    EXPECT_LT(stored.size(), names.size()) << "the failure was induced";
    for (size_t i : stored) EXPECT_EQ(map.get(names[i]), fakeTrie(i));
    map.deinit();
    EXPECT_EQ(failing.allocatedBytes(), failing.freedBytes());
  }
}

}  // namespace
}  // namespace morvane
