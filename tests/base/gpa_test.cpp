#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/gpa.h"
#include "base/gpa_size_classes.h"
#include "base/gpa_slab.h"
#include "base/gpa_state.h"
#include "base/list.h"
#include "base/page_memory.h"
#include "tests/support/stderr_capture.h"

namespace morvane {

void PrintTo(const PageCallCounts& calls, std::ostream* out) {
  *out << "{maps " << calls.maps << ", unmaps " << calls.unmaps << ", remaps " << calls.remaps
       << ", discards " << calls.discards << "}";
}

namespace {

using Options = GeneralPurposeAllocator::Options;
using test_support::StderrCapture;

constexpr Options kWithStacks{.captureStacks = true};
constexpr Options kWithoutStacks{.captureStacks = false};

void fill(void* p, size_t len, uint8_t pattern) {
  auto* bytes = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < len; i++) bytes[i] = static_cast<uint8_t>(pattern + i * 7);
}

bool holds(const void* p, size_t len, uint8_t pattern) {
  auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < len; i++) {
    if (bytes[i] != static_cast<uint8_t>(pattern + i * 7)) return false;
  }
  return true;
}

constexpr size_t kMiB = size_t{1} << 20;

// ---- size classes -----------------------------------------------------------

TEST(GpaSizeClasses, EveryLengthGetsTheSmallestFittingClass) {
  using namespace gpa;
  for (size_t len = 1; len <= kLargestClassSize; len++) {
    int index = classIndexForLength(len);
    ASSERT_NE(index, kNoClass) << len;
    size_t i = static_cast<size_t>(index);
    ASSERT_GE(classSize(i), len);
    if (i > 0) {
      ASSERT_LT(classSize(i - 1), len);
    }
    // Waste stays within one step: 16 bytes, or 12.5 % above 256.
    if (len > 256) {
      ASSERT_LE((classSize(i) - len) * 8, len) << len;
    }
  }
  EXPECT_EQ(classIndexForLength(kLargestClassSize + 1), kNoClass);
  for (size_t i = 1; i < kClassCount; i++) EXPECT_GT(classSize(i), classSize(i - 1));
}

// A trie's children table of capacity c takes 16 + 10 c bytes.
TEST(GpaSizeClasses, TrieTableSizesWasteLittle) {
  using namespace gpa;
  const std::pair<size_t, size_t> cases[] = {{96, 96},     {176, 176},   {336, 352},  {656, 704},
                                             {1296, 1408}, {2576, 2816}, {5136, 5632}};
  for (auto [len, slot] : cases) {
    EXPECT_EQ(classSize(static_cast<size_t>(classIndexForLength(len))), slot) << len;
  }
}

TEST(GpaSizeClasses, AlignmentPicksADividingClass) {
  using namespace gpa;
  for (size_t alignment = 32; alignment <= 16384; alignment *= 2) {
    for (size_t len : {1u, 90u, 1000u, 5000u}) {
      int index = classIndexFor(len, alignment);
      if (index == kNoClass) continue;
      size_t size = classSize(static_cast<size_t>(index));
      EXPECT_GE(size, len);
      EXPECT_EQ(size % alignment, 0u) << len << " " << alignment;
    }
  }
  EXPECT_EQ(classSize(static_cast<size_t>(classIndexFor(100, 8192))), 8192u);
  EXPECT_EQ(classIndexFor(100, 32768), kNoClass);
}

// ---- blocks -------------------------------------------------------------------

TEST(GpaSizeClasses, SlotLookupByReciprocalIsExactDivision) {
  for (size_t index = 0; index < gpa::kClassCount; index++) {
    const uint32_t size = static_cast<uint32_t>(gpa::classSize(index));
    for (uint32_t offset = 0; offset < gpa::kSlabSize; offset++) {
      ASSERT_EQ(gpa::slotOfOffset(offset, index), offset / size)
          << "class " << index << " offset " << offset;
    }
  }
}

TEST(Gpa, BlocksAreAlignedDistinctAndKeepTheirBytes) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    struct Block {
      void* p;
      size_t len, alignment;
    };
    std::vector<Block> blocks;
    const size_t lengths[] = {1, 15, 16, 17, 90, 180, 257, 360, 4000, 16384, 16385, 100000};
    const size_t alignments[] = {1, 8, 16, 32, 64, 4096, 8192, 65536};
    for (size_t len : lengths) {
      for (size_t alignment : alignments) {
        void* p = a.rawAlloc(len, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << len << " " << alignment;
        fill(p, len, static_cast<uint8_t>(blocks.size()));
        blocks.push_back({p, len, alignment});
      }
    }
    EXPECT_EQ(gpa.liveBlocks(), blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) {
      EXPECT_TRUE(holds(blocks[i].p, blocks[i].len, static_cast<uint8_t>(i))) << i;
      a.rawFree(blocks[i].p, blocks[i].len, blocks[i].alignment);
    }
    EXPECT_EQ(gpa.liveBlocks(), 0u);
    EXPECT_EQ(gpa.liveBytes(), 0u);
    EXPECT_EQ(gpa.invalidFrees(), 0u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// Random allocations, releases, resizes and remaps against a model of the
// held blocks: no block overlaps another and none loses its bytes.  With
// stack capture on, every call takes the general paths; with it off,
// small blocks take the short ones.
class GpaModel : public ::testing::TestWithParam<bool> {};

TEST_P(GpaModel, RandomChurnMatchesAModel) {
  GeneralPurposeAllocator gpa(Options{.captureStacks = GetParam()});
  Allocator a = gpa.allocator();
  std::mt19937 random(7);
  std::map<uintptr_t, std::pair<size_t, uint8_t>> held;  // address -> length, fill pattern
  size_t liveBytes = 0;
  auto pickLength = [&] {
    unsigned r = random() % 100;
    if (r < 70) return size_t{1} + random() % 400;
    if (r < 97) return size_t{1} + random() % 16384;
    return size_t{16385} + random() % 70000;
  };
  for (int step = 0; step < 20000; step++) {
    // The clock gives back what is kept, now and then, amid the churn.
    if (step % 1000 == 999) gpa.releaseUnused();
    unsigned op = random() % 4;
    if (held.empty() || op == 0 || (op == 1 && held.size() < 50)) {
      size_t len = pickLength();
      auto* p = static_cast<char*>(a.rawAlloc(len, 8));
      ASSERT_NE(p, nullptr);
      auto next = held.lower_bound(reinterpret_cast<uintptr_t>(p));
      ASSERT_TRUE(next == held.end() || next->first >= reinterpret_cast<uintptr_t>(p) + len);
      uint8_t pattern = static_cast<uint8_t>(random());
      fill(p, len, pattern);
      held[reinterpret_cast<uintptr_t>(p)] = {len, pattern};
      liveBytes += len;
      continue;
    }
    auto it = held.begin();
    std::advance(it, random() % held.size());
    auto* p = reinterpret_cast<char*>(it->first);
    auto [len, pattern] = it->second;
    ASSERT_TRUE(holds(p, len, pattern));
    if (op == 1) {
      a.rawFree(p, len, 8);
      held.erase(it);
      liveBytes -= len;
    } else {
      size_t newLen = pickLength();
      char* q = p;
      if (op == 2) {
        if (!a.rawResize(p, len, 8, newLen)) continue;
      } else {
        q = static_cast<char*>(a.rawRemap(p, len, 8, newLen));
        ASSERT_NE(q, nullptr);
      }
      ASSERT_TRUE(holds(q, std::min(len, newLen), pattern));
      held.erase(it);
      fill(q, newLen, pattern);
      held[reinterpret_cast<uintptr_t>(q)] = {newLen, pattern};
      liveBytes = liveBytes - len + newLen;
    }
  }
  EXPECT_EQ(gpa.liveBlocks(), held.size());
  EXPECT_EQ(gpa.liveBytes(), liveBytes);
  for (auto& [address, block] : held) a.rawFree(reinterpret_cast<void*>(address), block.first, 8);
  EXPECT_EQ(gpa.invalidFrees(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

// A steady population of small blocks, one released and one taken at a
// time in random order: every slot given back to a full slab must be
// found again, so the slabs in use stay at what the population needs.
TEST_P(GpaModel, SteadyChurnStaysInTheSlabsItNeeds) {
  GeneralPurposeAllocator gpa(Options{.captureStacks = GetParam()});
  Allocator a = gpa.allocator();
  constexpr size_t kPopulation = 20000;
  constexpr size_t kPerSlab = gpa::kSlabSize / 96;  // 90-byte blocks take 96-byte slots
  std::vector<void*> blocks;
  for (size_t i = 0; i < kPopulation; i++) blocks.push_back(a.rawAlloc(90, 8));
  const size_t needed = (kPopulation + kPerSlab - 1) / kPerSlab;
  std::mt19937 random(11);
  size_t peak = 0;
  for (int step = 0; step < 200000; step++) {
    size_t i = random() % kPopulation;
    a.rawFree(blocks[i], 90, 8);
    blocks[i] = a.rawAlloc(90, 8);
    ASSERT_NE(blocks[i], nullptr);
    peak = std::max(peak, gpa.usage().slabBytes);
  }
  // One slab of slack: the slab being filled while another has a gap.
  EXPECT_LE(peak, (needed + 1) * gpa::kSlabSize) << peak / gpa::kSlabSize << " slabs";
  for (void* p : blocks) a.rawFree(p, 90, 8);
  EXPECT_EQ(gpa.invalidFrees(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

INSTANTIATE_TEST_SUITE_P(StackCapture, GpaModel, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

TEST(Gpa, ResizeStaysWithinTheSizeClass) {
  GeneralPurposeAllocator gpa(kWithStacks);
  Allocator a = gpa.allocator();
  void* p = a.rawAlloc(90, 8);
  EXPECT_TRUE(a.rawResize(p, 90, 8, 96));  // same 96-byte slot
  EXPECT_TRUE(a.rawResize(p, 96, 8, 81));
  EXPECT_FALSE(a.rawResize(p, 81, 8, 97));  // next class
  EXPECT_FALSE(a.rawResize(p, 81, 8, 80));  // previous class
  EXPECT_EQ(gpa.liveBytes(), 81u);
  a.rawFree(p, 81, 8);
  // Large blocks resize in place while their pages allow.
  void* big = a.rawAlloc(20000, 8);
  EXPECT_TRUE(a.rawResize(big, 20000, 8, 20480));
  EXPECT_TRUE(a.rawResize(big, 20480, 8, 17000));
  a.rawFree(big, 17000, 8);
  EXPECT_EQ(gpa.invalidFrees(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

TEST(Gpa, RemapMovesBetweenClassesAndKindsKeepingBytes) {
  GeneralPurposeAllocator gpa(kWithStacks);
  Allocator a = gpa.allocator();
  const std::vector<size_t> lengths = {90, 96, 500, 40000, 300000, 20000, 5000, 90, 1};
  void* p = a.rawAlloc(lengths[0], 8);
  fill(p, lengths[0], 3);
  for (size_t i = 1; i < lengths.size(); i++) {
    void* q = a.rawRemap(p, lengths[i - 1], 8, lengths[i]);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(holds(q, std::min(lengths[i - 1], lengths[i]), 3)) << lengths[i];
    fill(q, lengths[i], 3);
    p = q;
    EXPECT_EQ(gpa.liveBlocks(), 1u);
    EXPECT_EQ(gpa.liveBytes(), lengths[i]);
  }
  a.rawFree(p, lengths.back(), 8);
  EXPECT_EQ(gpa.invalidFrees(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

TEST(Gpa, ListsGrowAndShrinkThroughIt) {
  GeneralPurposeAllocator gpa(kWithStacks);
  {
    List<uint64_t> list(gpa.allocator());
    for (uint64_t i = 0; i < 10000; i++) ASSERT_TRUE(list.append(i * i));
    auto owned = list.toOwnedSlice();
    ASSERT_TRUE(owned);
    ASSERT_EQ(owned->size(), 10000u);
    for (uint64_t i = 0; i < 10000; i++) ASSERT_EQ((*owned)[i], i * i);
    gpa.allocator().free(*owned);
  }
  EXPECT_EQ(gpa.invalidFrees(), 0u);
  EXPECT_FALSE(gpa.deinit());
}

// ---- resident memory follows use ---------------------------------------------

TEST(Gpa, EmptySlabsAndChunksGoBack) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  auto before = gpa.usage();
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; i++) blocks.push_back(a.rawAlloc(90, 8));
  auto full = gpa.usage();
  // 100000 blocks of the 96-byte class: 682 per 64 KiB slab.
  EXPECT_EQ(full.slabBytes, size_t{(100000 + 681) / 682} * 64 * 1024);
  for (void* p : blocks) a.rawFree(p, 90, 8);
  auto after = gpa.usage();
  EXPECT_LE(after.slabBytes, (1 + gpa::kMaxExtraKeptSlabs) * gpa::kSlabSize);  // the reserve
  // The free slabs keep their pages and their chunks stay mapped until two
  // calls of the clock have found them unused.
  gpa.releaseUnused();
  EXPECT_FALSE(gpa.releaseUnused());
  after = gpa.usage();
  EXPECT_EQ(after.undiscardedBytes, 0u);
  EXPECT_LT(after.bookkeepingBytes, full.bookkeepingBytes);
  EXPECT_EQ(before.slabBytes, 0u);
  void* large = a.rawAlloc(1 << 20, 8);
  EXPECT_EQ(gpa.usage().largeBytes, size_t{1} << 20);
  a.rawFree(large, 1 << 20, 8);
  EXPECT_EQ(gpa.usage().largeBytes, 0u);
  EXPECT_FALSE(gpa.deinit());
}

// Pages of [start, start + len) (page-aligned, within one mapping or
// unmapped whole) that the kernel holds for the process; 0 once unmapped.
size_t residentPages(const void* start, size_t len) {
  std::vector<unsigned char> pages(len / kPageSize);
  if (::mincore(const_cast<void*>(start), len, pages.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

uintptr_t slabOf(const void* p) {
  return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{gpa::kSlabSize} - 1);
}

// `count` blocks of `length` bytes, each written whole so that its pages
// are resident, in the order they were taken.
std::vector<char*> writtenBlocks(Allocator a, size_t count, size_t length) {
  std::vector<char*> blocks;
  for (size_t i = 0; i < count; i++) {
    blocks.push_back(static_cast<char*>(a.rawAlloc(length, 8)));
    std::memset(blocks.back(), 1, length);
  }
  return blocks;
}

// The page calls (page_memory.h) made since `before` was read.
PageCallCounts callsSince(const PageCallCounts& before) {
  const PageCallCounts now = pageCallCounts();
  return {now.maps - before.maps, now.unmaps - before.unmaps, now.remaps - before.remaps,
          now.discards - before.discards};
}

constexpr PageCallCounts kNoCalls{};

// One request's reply built of `count` blocks of `length` bytes, each
// written whole, then all released in the order taken.
void burst(Allocator a, size_t count, size_t length) {
  for (char* p : writtenBlocks(a, count, length)) a.rawFree(p, length, 8);
}

// The slabs each class keeps empty once a burst of 16 KiB blocks is gone.
constexpr size_t kKeptEmpty = 1 + gpa::kMaxExtraKeptSlabs;
constexpr size_t kPerSlab16K = gpa::kSlabSize / 16384;

// Slabs that empty one after another (the replies of many connections
// released together) keep their pages only up to a bound: at every point
// the slabs emptied so far hold no more pages than the class's kept
// empty slabs and kMaxRetainedBytes, and those over the bound go back a
// chunk or a run at a time, not a slab at a time.  Up to the bound they
// are kept, not given back on release.
TEST(GpaReserve, EmptiedSlabsKeepTheirPagesWithinTheBound) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    constexpr size_t kLength = 8192;
    constexpr size_t kPerSlab = gpa::kSlabSize / kLength;
    constexpr size_t kSlabsPerChunk = gpa::kSlabsPerChunk - 1;
    // Enough chunks of slabs to pass the bound by more than 16 MiB.
    constexpr size_t kChunks =
        (gpa::kMaxRetainedBytes + 16 * kMiB) / (kSlabsPerChunk * gpa::kSlabSize) + 1;
    constexpr size_t kSlabs = kChunks * kSlabsPerChunk;
    static_assert(kSlabs * gpa::kSlabSize > gpa::kMaxRetainedBytes + 16 * kMiB);
    constexpr size_t kPagesPerSlab = gpa::kSlabSize / kPageSize;
    const size_t bound = kKeptEmpty * kPagesPerSlab + gpa::kMaxRetainedBytes / kPageSize;
    const std::vector<char*> blocks = writtenBlocks(a, kSlabs * kPerSlab, kLength);
    const PageCallCounts before = pageCallCounts();
    std::vector<uintptr_t> emptied;
    for (size_t i = 0; i < blocks.size(); i++) {
      a.rawFree(blocks[i], kLength, 8);
      if ((i + 1) % kPerSlab != 0) continue;  // the slab of blocks[i] is empty now
      emptied.push_back(slabOf(blocks[i]));
      ASSERT_LE(gpa.usage().undiscardedBytes, gpa::kMaxRetainedBytes);
      if (emptied.size() % kSlabsPerChunk != 0) continue;  // pages counted once a chunk
      size_t resident = 0;
      for (uintptr_t slab : emptied) {
        resident += residentPages(reinterpret_cast<void*>(slab), gpa::kSlabSize);
      }
      ASSERT_LE(resident, bound) << "after " << emptied.size() << " slabs emptied";
    }
    EXPECT_GE(gpa.usage().undiscardedBytes, gpa::kMaxRetainedBytes / 2);
    // With stack capture each slab that leaves its class unmaps its records.
    const size_t recordUnmaps = options.captureStacks ? kSlabs - kKeptEmpty : 0;
    const PageCallCounts calls = callsSince(before);
    EXPECT_EQ(calls.maps, 0u);
    EXPECT_LE(calls.unmaps - recordUnmaps + calls.discards, kChunks);
    EXPECT_FALSE(gpa.deinit());
  }
}

// A free slab that keeps its pages is taken first for a slab of any
// class, before free slabs whose pages have gone, also in another chunk:
// its pages are there before a block in it is written.  Blocks there keep
// what is written to them.
TEST(GpaReserve, AFreeSlabIsTakenAgainWithItsPages) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    // The first chunk's 63 slabs empty first: 17 stay with the class, the
    // other 46 give their pages back on the clock (the chunk stays in
    // use).  Then the two slabs of the second chunk empty and keep theirs.
    constexpr size_t kPerSlab = gpa::kSlabSize / 8192;
    constexpr size_t kSlabs = gpa::kSlabsPerChunk - 1 + 2;
    const std::vector<char*> blocks = writtenBlocks(a, kSlabs * kPerSlab, 8192);
    const size_t firstOfSecondChunk = (kSlabs - 2) * kPerSlab;
    for (size_t i = 0; i < firstOfSecondChunk; i++) a.rawFree(blocks[i], 8192, 8);
    gpa.releaseUnused();
    gpa.releaseUnused();
    ASSERT_EQ(gpa.usage().undiscardedBytes, 0u);
    for (size_t i = firstOfSecondChunk; i < blocks.size(); i++) a.rawFree(blocks[i], 8192, 8);
    const std::set<uintptr_t> withPages = {slabOf(blocks[firstOfSecondChunk]),
                                           slabOf(blocks.back())};
    ASSERT_EQ(gpa.usage().undiscardedBytes, 2 * gpa::kSlabSize);
    // Blocks of another class need a slab of their own.
    void* first = a.rawAlloc(4096, 8);
    EXPECT_EQ(withPages.count(slabOf(first)), 1u);
    EXPECT_EQ(residentPages(reinterpret_cast<void*>(slabOf(first)), gpa::kSlabSize),
              gpa::kSlabSize / kPageSize);
    EXPECT_EQ(gpa.usage().undiscardedBytes, gpa::kSlabSize);
    fill(first, 4096, 7);
    EXPECT_TRUE(holds(first, 4096, 7));
    a.rawFree(first, 4096, 8);
    EXPECT_FALSE(gpa.deinit());
  }
}

// Work repeated request after request (a large block, or a reply built of
// many 16 KiB blocks) is served, once the first rounds have mapped what it
// needs, without mapping, unmapping or discarding anything: the slabs and
// mappings it releases are kept and taken again.  So also with the
// clock's calls between the rounds: what each round draws on stays.
// (Without stack capture, as in release builds: with it, every slab taken
// maps its records anew.)
TEST(GpaReserve, RepeatedWorkMakesNoPageCallsOnceWarm) {
  struct Case {
    const char* name;
    size_t count, length;
  };
  const Case cases[] = {
      {"one 64 KiB block", 1, 64 * 1024},
      {"sixty-four 64 KiB blocks", 64, 64 * 1024},
      {"a 6 MiB reply of 16 KiB blocks", 6 * kMiB / 16384, 16384},
      {"thirty 1.6 MiB replies of 16 KiB blocks", 30 * 100, 16384},
  };
  for (const Case& c : cases) {
    for (bool clock : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clock ? ", the clock between rounds" : ""));
      GeneralPurposeAllocator gpa(kWithoutStacks);
      Allocator a = gpa.allocator();
      for (int round = 0; round < 2; round++) {
        burst(a, c.count, c.length);
        if (clock) gpa.releaseUnused();
      }
      const PageCallCounts before = pageCallCounts();
      for (int round = 0; round < 10; round++) {
        burst(a, c.count, c.length);
        if (clock) {
          EXPECT_TRUE(gpa.releaseUnused()) << "round " << round;
        }
      }
      EXPECT_EQ(callsSince(before), kNoCalls);
      EXPECT_FALSE(gpa.deinit());
    }
  }
}

// Once use stops, what is kept goes back within two calls of the clock:
// the first finds all of it drawn on during its interval, the second
// gives back all of it (a wholly free chunk in one unmap, the free slabs
// of a chunk in use in one discard per run, each cached mapping in one
// unmap).  Only the class's empty slabs stay, and the allocator says
// there is nothing left to give back.
TEST(GpaReserve, WhatIsKeptGoesBackWithinTwoCallsOnceUseStops) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    EXPECT_FALSE(gpa.releaseUnused());  // nothing kept yet
    // 96 slabs: the first chunk holds 63, of which the first 17 emptied
    // stay with the class and the other 46 are one run; the second chunk
    // holds 33 and is wholly free once they are.
    constexpr size_t kSlabs = 96;
    constexpr size_t kMappings = 8;
    constexpr size_t kLarge = 64 * 1024;
    burst(a, kSlabs * kPerSlab16K, 16384);
    burst(a, kMappings, kLarge);
    const auto kept = gpa.usage();
    ASSERT_EQ(kept.undiscardedBytes, (kSlabs - kKeptEmpty) * gpa::kSlabSize);
    ASSERT_EQ(kept.largeCachedBytes, kMappings * kLarge);

    PageCallCounts before = pageCallCounts();
    EXPECT_TRUE(gpa.releaseUnused());
    EXPECT_EQ(callsSince(before), kNoCalls) << "all of it was drawn on since the last call";
    EXPECT_EQ(gpa.usage().undiscardedBytes, kept.undiscardedBytes);
    EXPECT_EQ(gpa.usage().largeCachedBytes, kept.largeCachedBytes);

    before = pageCallCounts();
    EXPECT_FALSE(gpa.releaseUnused());
    EXPECT_EQ(callsSince(before), (PageCallCounts{.unmaps = 1 + kMappings, .discards = 1}));
    const auto after = gpa.usage();
    EXPECT_EQ(after.undiscardedBytes, 0u);
    EXPECT_EQ(after.largeCachedBytes, 0u);
    EXPECT_EQ(after.slabBytes, kKeptEmpty * gpa::kSlabSize);
    EXPECT_EQ(after.bookkeepingBytes,
              kept.bookkeepingBytes - roundUpTo(sizeof(gpa::Chunk), kPageSize));

    before = pageCallCounts();
    EXPECT_FALSE(gpa.releaseUnused());
    EXPECT_EQ(callsSince(before), kNoCalls);
    EXPECT_FALSE(gpa.deinit());
  }
}

// The peak and the lower load of the reserve's clock tests: 12 and 6 MiB
// of 16 KiB blocks.
constexpr size_t kPeakSlabs = 192;
constexpr size_t kLowSlabs = 96;

// One interval of the clock: `requests` bursts of `slabs` slabs of 16 KiB
// blocks, then a call of `releaseUnused` (which must find something
// kept); gives the slabs kept afterwards, the class's empty ones included.
size_t clockedInterval(GeneralPurposeAllocator& gpa, size_t slabs, size_t requests) {
  for (size_t r = 0; r < requests; r++) burst(gpa.allocator(), slabs * kPerSlab16K, 16384);
  EXPECT_TRUE(gpa.releaseUnused());
  return gpa.usage().undiscardedBytes / gpa::kSlabSize + kKeptEmpty;
}

// A steady load (a 6 MiB reply, request after request) draws on part of
// what an earlier peak (a 12 MiB reply) left kept.  The rest goes back
// once it has gone unused for the whole window of kReleaseWindow calls
// (the peak's interval drew on all of it), and only the rest; from then
// on the load maps, unmaps and discards nothing, and every call finds its
// reserve drawn on and keeps it, also after a quieter interval (what went
// back is not counted as unused again).
TEST(GpaReserve, ASteadyLoadKeepsTheReserveItDrawsOn) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  constexpr size_t kSteadySlabs = kLowSlabs;
  auto interval = [&](size_t slabs) { return clockedInterval(gpa, slabs, 3); };
  burst(a, kPeakSlabs * kPerSlab16K, 16384);
  gpa.releaseUnused();
  ASSERT_EQ(gpa.usage().undiscardedBytes, (kPeakSlabs - kKeptEmpty) * gpa::kSlabSize);
  for (size_t i = 0; i + 1 < gpa::kReleaseWindow; i++) {
    EXPECT_EQ(interval(kSteadySlabs), kPeakSlabs) << "interval " << i << " of the window";
  }
  EXPECT_EQ(interval(kSteadySlabs), kSteadySlabs) << "the window's last interval";
  const PageCallCounts before = pageCallCounts();
  // A quieter interval right after leaves half the reserve unused; that
  // half was drawn on in the intervals before, so it stays for the load.
  EXPECT_EQ(interval(kSteadySlabs / 2), kSteadySlabs) << "a quieter interval";
  for (size_t i = 0; i < gpa::kReleaseWindow; i++) {
    EXPECT_EQ(interval(kSteadySlabs), kSteadySlabs) << "steady interval " << i;
  }
  EXPECT_EQ(callsSince(before), kNoCalls);
  EXPECT_FALSE(gpa.deinit());
}

// A load whose need swings from one interval to the next (a 12 MiB reply
// in one, 6 MiB replies in the next) keeps what its peaks take: nothing
// is given back between peaks, so nothing is mapped or faulted again.
TEST(GpaReserve, ALoadThatSwingsKeepsWhatItsPeaksTake) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  burst(gpa.allocator(), kPeakSlabs * kPerSlab16K, 16384);
  gpa.releaseUnused();
  const PageCallCounts before = pageCallCounts();
  for (size_t interval = 0; interval < 4 * gpa::kReleaseWindow; interval++) {
    const size_t slabs = interval % 2 == 0 ? kLowSlabs : kPeakSlabs;
    EXPECT_EQ(clockedInterval(gpa, slabs, 1), kPeakSlabs) << "interval " << interval;
  }
  EXPECT_EQ(callsSince(before), kNoCalls);
  EXPECT_FALSE(gpa.deinit());
}

// Wholly free chunks stay mapped only as many as the bound could fill:
// chunks each left with a single free slab that keeps its pages (a
// long-lived block in each, released last) keep at most kMaxFreeChunks
// of them mapped, so that their headers cannot pile up.
TEST(GpaReserve, AtMostTheBoundsChunksStayMappedWhollyFree) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  constexpr size_t kChunks = gpa::kMaxFreeChunks + 4;
  constexpr size_t kPerChunk = (gpa::kSlabsPerChunk - 1) * (gpa::kSlabSize / 8192);
  std::vector<void*> blocks;
  for (size_t i = 0; i < kChunks * kPerChunk; i++) blocks.push_back(a.rawAlloc(8192, 8));
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i % kPerChunk != 0) a.rawFree(blocks[i], 8192, 8);
  }
  for (int call = 0; call < 8 && gpa.releaseUnused(); call++) {
  }
  ASSERT_EQ(gpa.usage().undiscardedBytes, 0u);
  // The first chunk holds the class's kept empty slabs; each of the
  // others turns wholly free with one slab keeping its pages.
  const PageCallCounts before = pageCallCounts();
  for (size_t c = 0; c < kChunks; c++) a.rawFree(blocks[c * kPerChunk], 8192, 8);
  EXPECT_EQ(callsSince(before), (PageCallCounts{.unmaps = kChunks - 1 - gpa::kMaxFreeChunks}));
  EXPECT_EQ(gpa.usage().undiscardedBytes, (1 + gpa::kMaxFreeChunks) * gpa::kSlabSize);
  EXPECT_FALSE(gpa.deinit());
}

// A large reserve goes back over several calls, at most kMaxReleasedSlabs
// (32 MiB) each, so that no call stalls the loop for long; once use has
// stopped, all of it is gone within five calls.
TEST(GpaReserve, AtMostThirtyTwoMiBGoBackPerCall) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  constexpr size_t kSlabs = 1500;  // about 94 MiB of 16 KiB blocks
  burst(a, kSlabs * kPerSlab16K, 16384);
  gpa.releaseUnused();  // the burst took slabs in this interval
  size_t kept = gpa.usage().undiscardedBytes / gpa::kSlabSize;
  ASSERT_GT(kept, 2 * gpa::kMaxReleasedSlabs);
  int calls = 0;
  while (kept > 0) {
    ASSERT_LT(calls, 5) << "still kept after five calls: " << kept << " slabs";
    gpa.releaseUnused();
    calls++;
    const size_t now = gpa.usage().undiscardedBytes / gpa::kSlabSize;
    EXPECT_LE(kept - now, gpa::kMaxReleasedSlabs) << "call " << calls;
    kept = now;
  }
  EXPECT_FALSE(gpa.releaseUnused());
  EXPECT_FALSE(gpa.deinit());
}

// Blocks of every size class coming and going together (as the path
// copies of a prefix search do) find their slabs ready the next time.
TEST(Gpa, EveryClassKeepsItsLastEmptySlab) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  for (int round = 0; round < 3; round++) {
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t i = 0; i < gpa::kClassCount; i++) {
      blocks.emplace_back(a.rawAlloc(gpa::classSize(i), 8), gpa::classSize(i));
    }
    for (auto [p, len] : blocks) a.rawFree(p, len, 8);
    EXPECT_EQ(gpa.usage().slabBytes, gpa::kClassCount * gpa::kSlabSize);
  }
  EXPECT_FALSE(gpa.deinit());
}

// The reserve of empty slabs keeps its bound on a server that has run for
// a while: a class's last empty slab, taken back and emptied again and
// again (one block coming and going), must not count against the shared
// reserve, so that later, when many slabs of every class empty at once,
// no more than each class's last one and 16 more stay mapped.
TEST(Gpa, KeptEmptySlabsStayWithinTheirBoundAfterLongChurn) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    for (size_t i = 0; i < gpa::kClassCount; i++) {
      const size_t len = gpa::classSize(i);
      for (int round = 0; round < 100; round++) a.rawFree(a.rawAlloc(len, 8), len, 8);
    }
    ASSERT_EQ(gpa.usage().slabBytes, gpa::kClassCount * gpa::kSlabSize);
    // Three slabs' worth of blocks in every class, then all of them gone.
    constexpr size_t kSlabsPerClass = 3;
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t i = 0; i < gpa::kClassCount; i++) {
      const size_t len = gpa::classSize(i);
      for (size_t n = 0; n < kSlabsPerClass * (gpa::kSlabSize / len); n++) {
        void* p = a.rawAlloc(len, 8);
        ASSERT_NE(p, nullptr);
        blocks.emplace_back(p, len);
      }
    }
    EXPECT_EQ(gpa.usage().slabBytes, kSlabsPerClass * gpa::kClassCount * gpa::kSlabSize);
    for (auto [p, len] : blocks) a.rawFree(p, len, 8);
    const size_t limit = (gpa::kClassCount + gpa::kMaxExtraKeptSlabs) * gpa::kSlabSize;
    EXPECT_LE(gpa.usage().slabBytes, limit)
        << gpa.usage().slabBytes / gpa::kSlabSize << " empty slabs kept, at most "
        << limit / gpa::kSlabSize << " allowed";
    EXPECT_EQ(gpa.invalidFrees(), 0u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// ---- the cache of released large mappings -----------------------------------------

// A mid-size reply (a prefix search of about a thousand words): a large
// block of five pages.
constexpr size_t kMidSizeReply = 17500;
constexpr size_t kMidSizeMapping = roundUpTo(kMidSizeReply, kPageSize);

// Writes `round` at the start of a fresh block of `len` bytes and gives
// back what was there.  Pages fresh from the kernel read as zeros; a
// mapping served from the cache still holds what its last block held.
uint64_t stampBlock(void* block, uint64_t round) {
  auto* first = static_cast<uint64_t*>(block);
  uint64_t before = *first;
  *first = round;
  return before;
}

// After large replies the cache is full of 2 MiB mappings that no mid-size
// block can use.  A mid-size block released then must still be kept (in
// place of a stale mapping), so that the next request's block comes from
// the cache instead of fresh pages: the same mapping, with the stamp of
// the round before.  The cache stays within its bytes all along.
TEST(GpaLargeCache, ReleasedMappingsTakeThePlaceOfStaleOnes) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    std::vector<void*> large;
    for (size_t i = 0; i < gpa::kLargeCacheBytes / (2 * kMiB); i++) {
      large.push_back(a.rawAlloc(2 * kMiB, 8));
    }
    for (void* p : large) a.rawFree(p, 2 * kMiB, 8);
    ASSERT_EQ(gpa.usage().largeCachedBytes, gpa::kLargeCacheBytes);
    void* previous = nullptr;
    for (uint64_t round = 1; round <= 100; round++) {
      void* p = a.rawAlloc(kMidSizeReply, 8);
      ASSERT_NE(p, nullptr);
      const uint64_t found = stampBlock(p, round);
      if (round > 1) {
        ASSERT_EQ(p, previous) << "round " << round;
        ASSERT_EQ(found, round - 1) << "round " << round
                                    << ": the block is not the mapping released before";
      }
      a.rawFree(p, kMidSizeReply, 8);
      previous = p;
      ASSERT_LE(gpa.usage().largeCachedBytes, gpa::kLargeCacheBytes) << "round " << round;
    }
    // One stale mapping made room; the seven others are still kept.
    EXPECT_EQ(gpa.usage().largeCachedBytes,
              gpa::kLargeCacheBytes - 2 * kMiB + kMidSizeMapping);
    EXPECT_EQ(gpa.usage().largeBytes, 0u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// Room is made from the mappings released longest ago, never from one
// that keeps serving: a mid-size mapping that came in first but is taken
// and released again request after request outlasts 2 MiB mappings
// released after it, when one more 2 MiB mapping needs room.
TEST(GpaLargeCache, AMappingThatKeepsServingOutlastsStaleOnes) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  void* mid = a.rawAlloc(kMidSizeReply, 8);
  stampBlock(mid, 1);
  const size_t kLarge = gpa::kLargeCacheBytes / (2 * kMiB);
  std::vector<void*> large;
  for (size_t i = 0; i < kLarge; i++) large.push_back(a.rawAlloc(2 * kMiB, 8));
  a.rawFree(mid, kMidSizeReply, 8);
  for (size_t i = 0; i + 1 < kLarge; i++) a.rawFree(large[i], 2 * kMiB, 8);
  for (uint64_t round = 2; round <= 4; round++) {
    void* p = a.rawAlloc(kMidSizeReply, 8);
    ASSERT_EQ(p, mid);
    ASSERT_EQ(stampBlock(p, round), round - 1);
    a.rawFree(p, kMidSizeReply, 8);
  }
  a.rawFree(large.back(), 2 * kMiB, 8);  // the cache is full: room is made
  EXPECT_EQ(gpa.usage().largeCachedBytes,
            gpa::kLargeCacheBytes - 2 * kMiB + kMidSizeMapping);
  void* p = a.rawAlloc(kMidSizeReply, 8);
  EXPECT_EQ(p, mid);
  EXPECT_EQ(stampBlock(p, 5), 4u) << "the mapping that kept serving was not kept";
  a.rawFree(p, kMidSizeReply, 8);
  EXPECT_FALSE(gpa.deinit());
}

// A cached mapping goes back on the clock once no block took it between
// two calls; one taken and released again in between stays for the next
// interval, and the block that comes after is served from it.
TEST(GpaLargeCache, MappingsNotTakenBetweenTwoCallsGoBack) {
  GeneralPurposeAllocator gpa(kWithoutStacks);
  Allocator a = gpa.allocator();
  constexpr size_t kIdle = 256 * 1024;  // too large to serve a mid-size block
  void* used = a.rawAlloc(kMidSizeReply, 8);
  void* idle = a.rawAlloc(kIdle, 8);
  stampBlock(used, 1);
  a.rawFree(used, kMidSizeReply, 8);
  a.rawFree(idle, kIdle, 8);
  EXPECT_TRUE(gpa.releaseUnused());  // both came in since the previous call
  EXPECT_EQ(gpa.usage().largeCachedBytes, kMidSizeMapping + kIdle);
  for (uint64_t round = 2; round <= 3; round++) {
    SCOPED_TRACE(round);
    void* p = a.rawAlloc(kMidSizeReply, 8);
    EXPECT_EQ(p, used);
    EXPECT_EQ(stampBlock(p, round), round - 1) << "not served from the kept mapping";
    a.rawFree(p, kMidSizeReply, 8);
    const PageCallCounts before = pageCallCounts();
    EXPECT_TRUE(gpa.releaseUnused());
    // The idle mapping goes at the first of these calls.
    EXPECT_EQ(callsSince(before), (PageCallCounts{.unmaps = round == 2 ? 1u : 0u}));
    EXPECT_EQ(gpa.usage().largeCachedBytes, kMidSizeMapping);
  }
  EXPECT_FALSE(gpa.releaseUnused());
  EXPECT_EQ(gpa.usage().largeCachedBytes, 0u);
  EXPECT_FALSE(gpa.deinit());
}

// The cache's bounds hold whatever is released into it: at most 128
// mappings, at most 16 MiB, none over 2 MiB.  Each case holds its blocks
// at once (so none is served from the cache), then releases them all.
TEST(GpaLargeCache, StaysWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> blocks;  // (count, length), in release order
    size_t cachedAfter;
  };
  const Case cases[] = {
      {"more mappings than entries", {{200, kMidSizeReply}},
       gpa::kLargeCacheEntries * kMidSizeMapping},
      {"more bytes than the cache holds", {{12, 2 * kMiB}}, gpa::kLargeCacheBytes},
      {"mid-size mappings, then 2 MiB ones that need their room",
       {{100, kMidSizeReply}, {8, 2 * kMiB}}, gpa::kLargeCacheBytes},
      {"2 MiB ones, then mid-size ones that need room",
       {{8, 2 * kMiB}, {100, kMidSizeReply}}, 7 * 2 * kMiB + 100 * kMidSizeMapping},
      {"mappings over 2 MiB", {{4, 2 * kMiB + 1}, {2, 8 * kMiB}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneralPurposeAllocator gpa(kWithoutStacks);
    Allocator a = gpa.allocator();
    std::vector<std::pair<void*, size_t>> held;
    for (auto [count, len] : c.blocks) {
      for (size_t i = 0; i < count; i++) held.emplace_back(a.rawAlloc(len, 8), len);
    }
    for (auto [p, len] : held) {
      ASSERT_NE(p, nullptr);
      a.rawFree(p, len, 8);
      ASSERT_LE(gpa.usage().largeCachedBytes, gpa::kLargeCacheBytes);
    }
    EXPECT_EQ(gpa.usage().largeCachedBytes, c.cachedAfter);
    EXPECT_EQ(gpa.usage().largeBytes, 0u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// ---- reports ---------------------------------------------------------------------

struct Reported {
  uintptr_t address;
  size_t bytes;
  bool operator<(const Reported& o) const {
    return std::pair(address, bytes) < std::pair(o.address, o.bytes);
  }
};

// The blocks named by the report's "error(gpa): " lines; every such line
// must be a leak line.
std::set<Reported> leakLines(const std::string& text) {
  std::set<Reported> found;
  std::regex line(
      R"(error\(gpa\): leaked block at 0x([0-9a-f]+), (?:up to )?(\d+) bytes(, allocated at:)?)");
  for (const std::string& l : test_support::splitLines(text)) {
    if (l.rfind("error(gpa): ", 0) != 0) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (m.empty()) continue;
    found.insert({std::stoull(m[1], nullptr, 16), std::stoull(m[2])});
  }
  return found;
}

TEST(GpaLeakReport, NamesExactlyTheBlocksStillHeld) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    std::set<Reported> expected;
    const size_t lengths[] = {1, 90, 90, 181, 5000, 16384, 40000};
    for (size_t i = 0; i < std::size(lengths); i++) {
      void* kept = a.rawAlloc(lengths[i], 8);
      void* released = a.rawAlloc(lengths[i], 8);
      a.rawFree(released, lengths[i], 8);
      size_t shown = lengths[i];
      if (!options.captureStacks && lengths[i] <= gpa::kLargestClassSize) {
        shown = gpa::classSize(static_cast<size_t>(gpa::classIndexForLength(lengths[i])));
      }
      expected.insert({reinterpret_cast<uintptr_t>(kept), shown});
    }
    StderrCapture capture;
    bool leaked = gpa.deinit();
    std::string out = capture.finish();
    EXPECT_TRUE(leaked);
    auto all = leakLines(out);
    EXPECT_EQ(all.size(), expected.size()) << out;
    for (const Reported& r : expected) EXPECT_EQ(all.count(r), 1u) << r.address << " " << r.bytes;
    if (options.captureStacks) {
      // Every leak line is followed by the stack of its allocation.
      auto lines = test_support::splitLines(out);
      for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("error(gpa): ", 0) != 0) continue;
        EXPECT_NE(lines[i].find(", allocated at:"), std::string::npos);
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("    #0 ", 0), 0u) << lines[i + 1];
      }
    }
  }
}

// Large blocks are held in a table of their own, apart from the slabs: a
// run whose only leak is one such block must still fail its leak check.
TEST(GpaLeakReport, OneLeakedLargeBlockAloneIsALeak) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    SCOPED_TRACE(options.captureStacks ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    a.rawFree(a.rawAlloc(90, 8), 90, 8);  // small blocks came and went
    const size_t length = gpa::kLargestClassSize + 1;
    void* kept = a.rawAlloc(length, 8);
    StderrCapture capture;
    const bool leaked = gpa.deinit();
    const std::string out = capture.finish();
    EXPECT_TRUE(leaked) << out;
    const auto lines = leakLines(out);
    EXPECT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(lines.count({reinterpret_cast<uintptr_t>(kept), length}), 1u) << out;
  }
}

TEST(GpaLeakReport, NothingHeldWritesNothing) {
  GeneralPurposeAllocator gpa;
  Allocator a = gpa.allocator();
  a.rawFree(a.rawAlloc(100, 8), 100, 8);
  StderrCapture capture;
  EXPECT_FALSE(gpa.deinit());
  EXPECT_EQ(capture.finish(), "");
  EXPECT_FALSE(gpa.deinit());  // a second tear-down finds nothing
}

// Misuse is reported with an "error(gpa): " line and a stack, counted, and
// changes nothing: the held block keeps its bytes and is released
// normally afterwards.
TEST(GpaMisuse, ReportedAndHarmless) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    void* block = a.rawAlloc(90, 8);
    fill(block, 90, 9);
    void* gone = a.rawAlloc(90, 8);
    a.rawFree(gone, 90, 8);
    void* big = a.rawAlloc(30000, 8);
    uint64_t onStack = 0;
    void* fromMalloc = std::malloc(64);
    char* inside = static_cast<char*>(block) + 8;
    // The 48-byte class fits 1365 slots in a 64 KiB slab; the 16 bytes
    // after the last slot start no slot (the used-bit map marks them used).
    void* slot48 = a.rawAlloc(48, 8);
    char* pastLastSlot = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(slot48) &
                                                 ~uintptr_t{0xFFFF}) + 1365 * 48;

    std::vector<std::pair<std::function<void()>, std::string>> misuses = {
        {[&] { a.rawFree(&onStack, 8, 8); }, "release of 0x"},
        {[&] { a.rawFree(fromMalloc, 64, 8); }, "not a block of this allocator"},
        {[&] { a.rawFree(inside, 8, 8); }, "not a block of this allocator"},
        {[&] { a.rawFree(pastLastSlot, 48, 8); }, "not a block of this allocator"},
        {[&] { a.rawFree(nullptr, 8, 8); }, "release of 0x0 (8 bytes): not a block"},
        {[&] { a.rawFree(reinterpret_cast<void*>(0x10), 16, 8); }, "release of 0x10 "},
        {[&] { a.rawFree(gone, 90, 8); }, "the block was already released"},
        {[&] { a.rawFree(block, 200, 8); }, "with 200 bytes, but"},
        {[&] { a.rawFree(big, 30001, 8); }, "with 30001 bytes, but the block has 30000 bytes"},
        {[&] { EXPECT_FALSE(a.rawResize(gone, 90, 8, 91)); }, "resize of 0x"},
        {[&] { EXPECT_EQ(a.rawRemap(fromMalloc, 64, 8, 128), nullptr); }, "remap of 0x"},
    };
    if (options.captureStacks) {
      misuses.push_back({[&] { a.rawFree(block, 91, 8); }, "but the block has 90 bytes"});
    }
    for (size_t i = 0; i < misuses.size(); i++) {
      StderrCapture capture;
      misuses[i].first();
      std::string out = capture.finish();
      auto lines = test_support::splitLines(out);
      ASSERT_GE(lines.size(), 2u) << out;
      EXPECT_EQ(lines[0].rfind("error(gpa): ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(misuses[i].second), std::string::npos) << lines[0];
      EXPECT_EQ(lines[1].rfind("    #0 ", 0), 0u) << lines[1];
      EXPECT_EQ(gpa.invalidFrees(), i + 1);
    }
    EXPECT_TRUE(holds(block, 90, 9));
    EXPECT_EQ(gpa.liveBlocks(), 3u);
    a.rawFree(slot48, 48, 8);
    a.rawFree(block, 90, 8);
    a.rawFree(big, 30000, 8);
    std::free(fromMalloc);
    EXPECT_EQ(gpa.invalidFrees(), misuses.size());
    EXPECT_FALSE(gpa.deinit());
  }
}

TEST(GpaMisuse, DoubleReleaseShowsTheFirstRelease) {
  GeneralPurposeAllocator gpa(kWithStacks);
  Allocator a = gpa.allocator();
  void* p = a.rawAlloc(48, 8);
  a.rawFree(p, 48, 8);
  StderrCapture capture;
  a.rawFree(p, 48, 8);
  std::string out = capture.finish();
  EXPECT_NE(out.find("\n    released before at:\n    #0 "), std::string::npos) << out;
  EXPECT_FALSE(gpa.deinit());
}

// A slab given back to its chunk belongs to no class any more: a block
// released again after its slab went is foreign there, never taken for a
// free slot of the class the slab once had.  Blocks of 256 bytes, so that
// without stack capture the release tries the short path first.
TEST(GpaMisuse, ReleaseIntoASlabGivenBackIsForeign) {
  for (Options options : {kWithStacks, kWithoutStacks}) {
    GeneralPurposeAllocator gpa(options);
    Allocator a = gpa.allocator();
    constexpr size_t kLength = 256;
    constexpr size_t kPerSlab = gpa::kSlabSize / kLength;
    // The class keeps its first empty slab and the reserve takes the next
    // ones: the slab emptied after those goes back to its chunk.
    constexpr size_t kSlabs = 1 + gpa::kMaxExtraKeptSlabs + 1;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kSlabs * kPerSlab; i++) blocks.push_back(a.rawAlloc(kLength, 8));
    for (void* p : blocks) a.rawFree(p, kLength, 8);
    ASSERT_EQ(gpa.usage().slabBytes, (kSlabs - 1) * gpa::kSlabSize);
    StderrCapture capture;
    a.rawFree(blocks.back(), kLength, 8);
    const std::string out = capture.finish();
    EXPECT_NE(out.find("): not a block of this allocator, at:\n"), std::string::npos) << out;
    EXPECT_EQ(gpa.invalidFrees(), 1u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// In sanitizer builds the bytes no block covers are poisoned.
TEST(GpaPoisoning, TouchingReleasedOrUncoveredBytesIsCaught) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        GeneralPurposeAllocator gpa;
        Allocator a = gpa.allocator();
        auto* p = static_cast<volatile char*>(a.rawAlloc(90, 8));
        a.rawFree(const_cast<char*>(p), 90, 8);
        p[0] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        GeneralPurposeAllocator gpa;
        Allocator a = gpa.allocator();
        auto* p = static_cast<volatile char*>(a.rawAlloc(90, 8));
        p[90] = 1;  // inside the 96-byte slot, past the block
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        GeneralPurposeAllocator gpa;
        Allocator a = gpa.allocator();
        auto* p = static_cast<volatile char*>(a.rawAlloc(20000, 8));
        p[20000] = 1;  // inside the last page, past the block
      },
      "use-after-poison");
  // A released block in a slab that went back to its chunk with its pages
  // still there (beyond the class's kept slab and the reserve).
  EXPECT_DEATH(
      {
        GeneralPurposeAllocator gpa;
        Allocator a = gpa.allocator();
        constexpr size_t kPerSlab = gpa::kSlabSize / 256;
        std::vector<char*> blocks;
        for (size_t i = 0; i < (gpa::kMaxExtraKeptSlabs + 2) * kPerSlab; i++) {
          blocks.push_back(static_cast<char*>(a.rawAlloc(256, 8)));
        }
        for (char* p : blocks) a.rawFree(p, 256, 8);
        if (gpa.usage().undiscardedBytes == 0) std::abort();
        static_cast<volatile char*>(blocks.back())[0] = 1;
      },
      "use-after-poison");
#else
  GTEST_SKIP() << "poisoning exists only in the address-sanitizer build";
#endif
}

}  // namespace
}  // namespace morvane
