#include <gtest/gtest.h>

#include <vector>

#include "base/gpa.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

using Mode = FailingAllocator::Mode;

// Which of `attempts` plain allocations succeed.
std::vector<bool> outcomes(size_t failIndex, Mode mode, size_t attempts) {
  GeneralPurposeAllocator backing;
  FailingAllocator failing(backing.allocator(), failIndex, mode);
  Allocator a = failing.allocator();
  std::vector<bool> ok;
  std::vector<void*> blocks;
  for (size_t i = 0; i < attempts; i++) {
    void* p = a.rawAlloc(32, 8);
    ok.push_back(p != nullptr);
    if (p != nullptr) blocks.push_back(p);
  }
  for (void* p : blocks) a.rawFree(p, 32, 8);
  EXPECT_EQ(failing.attempts(), attempts);
  EXPECT_EQ(failing.allocations(), blocks.size());
  EXPECT_EQ(failing.deallocations(), blocks.size());
  EXPECT_EQ(failing.hasInducedFailure(), blocks.size() != attempts);
  return ok;
}

TEST(FailingAllocator, FailsExactlyWhereAsked) {
  using V = std::vector<bool>;
  EXPECT_EQ(outcomes(2, Mode::onlyIndex, 5), (V{true, true, false, true, true}));
  EXPECT_EQ(outcomes(2, Mode::fromIndexOn, 5), (V{true, true, false, false, false}));
  EXPECT_EQ(outcomes(0, Mode::onlyIndex, 3), (V{false, true, true}));
  EXPECT_EQ(outcomes(0, Mode::fromIndexOn, 3), (V{false, false, false}));
  EXPECT_EQ(outcomes(FailingAllocator::kNever, Mode::fromIndexOn, 3), (V{true, true, true}));
  EXPECT_EQ(outcomes(3, Mode::onlyIndex, 3), (V{true, true, true}));
}

// Growing a block is one attempt: through `reallocate` it fails as a whole
// at its index in both modes, although `reallocate` retries a failed remap
// with a fresh allocation.
TEST(FailingAllocator, GrowthFailsAtItsIndex) {
  for (Mode mode : {Mode::onlyIndex, Mode::fromIndexOn}) {
    GeneralPurposeAllocator backing;
    FailingAllocator failing(backing.allocator(), 1, mode);
    Allocator a = failing.allocator();
    auto block = a.alloc<char>(16);  // attempt 0
    ASSERT_TRUE(block);
    (*block)[0] = 'k';
    auto grown = a.reallocate(*block, 4096);  // attempt 1: fails
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), Error::OutOfMemory);
    EXPECT_EQ((*block)[0], 'k');  // the old block is intact and still owned
    EXPECT_EQ(failing.attempts(), 2u);
    auto later = a.alloc<char>(8);  // attempt 2
    EXPECT_EQ(later.has_value(), mode == Mode::onlyIndex);
    if (later) a.free(*later);
    a.free(*block);
    EXPECT_EQ(backing.liveBlocks(), 0u);
  }
}

TEST(FailingAllocator, CountsBalanceAfterGrowthAndShrink) {
  GeneralPurposeAllocator backing;
  FailingAllocator failing(backing.allocator(), FailingAllocator::kNever);
  Allocator a = failing.allocator();
  auto block = a.alloc<char>(10);
  ASSERT_TRUE(block);
  auto grown = a.reallocate(*block, 5000);  // moves: a new class
  ASSERT_TRUE(grown);
  ASSERT_TRUE(a.rawResize(grown->data(), 5000, 1, 5100));  // grows in place
  auto shrunk = a.reallocate(std::span<char>(grown->data(), 5100), 3);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(failing.allocations(), 3u);    // the alloc and two growths
  EXPECT_EQ(failing.deallocations(), 2u);  // the blocks the growths replaced
  EXPECT_EQ(failing.allocatedBytes() - failing.freedBytes(), 3u);
  a.free(*shrunk);
  EXPECT_EQ(failing.allocations(), failing.deallocations());
  EXPECT_EQ(failing.allocatedBytes(), failing.freedBytes());
  EXPECT_EQ(failing.attempts(), 4u);  // releases are not attempts
  EXPECT_FALSE(failing.hasInducedFailure());
  EXPECT_EQ(backing.liveBlocks(), 0u);
}

// A shrink is an attempt of its own (the real allocator may move the
// block to a smaller class): through `reallocate` it fails as a whole and
// leaves the block as it was.
TEST(FailingAllocator, ShrinkFailsAtItsIndex) {
  GeneralPurposeAllocator backing;
  FailingAllocator failing(backing.allocator(), 1, Mode::onlyIndex);
  Allocator a = failing.allocator();
  auto block = a.alloc<char>(4096);  // attempt 0
  ASSERT_TRUE(block);
  (*block)[0] = 'k';
  auto shrunk = a.reallocate(*block, 10);  // attempt 1: fails, retry included
  ASSERT_FALSE(shrunk);
  EXPECT_EQ((*block)[0], 'k');
  EXPECT_TRUE(a.rawResize(block->data(), 4096, 1, 4090));  // attempt 2: passes
  a.rawFree(block->data(), 4090, 1);
  EXPECT_EQ(failing.attempts(), 3u);
  EXPECT_EQ(backing.liveBlocks(), 0u);
}

// The retry that follows a failed remap is only the very next alloc of the
// same length; an unrelated later allocation is not failed by it.
TEST(FailingAllocator, FailedRemapDoesNotFailLaterAllocations) {
  GeneralPurposeAllocator backing;
  FailingAllocator failing(backing.allocator(), 1, Mode::onlyIndex);
  Allocator a = failing.allocator();
  void* p = a.rawAlloc(16, 8);
  EXPECT_EQ(a.rawRemap(p, 16, 8, 64), nullptr);  // attempt 1, failed on purpose
  void* other = a.rawAlloc(32, 8);                // not the retry: attempt 2
  EXPECT_NE(other, nullptr);
  a.rawFree(other, 32, 8);
  a.rawFree(p, 16, 8);
  EXPECT_EQ(failing.attempts(), 3u);
  EXPECT_EQ(backing.liveBlocks(), 0u);
}

}  // namespace
}  // namespace morvane
