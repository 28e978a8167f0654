#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/list.h"
#include "base/owned.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

using Mode = FailingAllocator::Mode;
// Every release must name a live block with its exact length.
using test_support::CheckingAllocator;

// Appending 100 elements under every failure index: the failing append
// reports OutOfMemory and leaves the list exactly as it was.
TEST(List, AppendOutOfMemoryLeavesTheListIntact) {
  for (Mode mode : {Mode::onlyIndex, Mode::fromIndexOn}) {
    for (size_t failAt = 0;; failAt++) {
      CheckingAllocator checking;
      FailingAllocator failing(checking.allocator(), failAt, mode);
      List<uint32_t> list(failing.allocator());
      size_t failures = 0;
      for (uint32_t i = 0; i < 100; i++) {
        size_t sizeBefore = list.size();
        size_t capacityBefore = list.capacity();
        auto appended = list.append(i);
        if (appended) continue;
        failures++;
        EXPECT_EQ(appended.error(), Error::OutOfMemory);
        EXPECT_EQ(list.size(), sizeBefore);
        EXPECT_EQ(list.capacity(), capacityBefore);
        break;
      }
      for (uint32_t k = 0; k < list.size(); k++) EXPECT_EQ(list[k], k);
      EXPECT_EQ(failures, failing.hasInducedFailure() ? 1u : 0u);
      list.deinit();
      EXPECT_TRUE(checking.clean());
      EXPECT_EQ(failing.allocations(), failing.deallocations());
      EXPECT_EQ(failing.allocatedBytes(), failing.freedBytes());
      if (!failing.hasInducedFailure()) break;
    }
  }
}

TEST(List, ToOwnedSliceHasExactlyTheElements) {
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 100u}) {
    CheckingAllocator checking;
    Allocator a = checking.allocator();
    List<uint64_t> list(a);
    for (uint64_t i = 0; i < n; i++) ASSERT_TRUE(list.append(i + 1));
    auto owned = list.toOwnedSlice();
    ASSERT_TRUE(owned);
    ASSERT_EQ(owned->size(), n);
    for (uint64_t i = 0; i < n; i++) EXPECT_EQ((*owned)[i], i + 1);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.capacity(), 0u);
    a.free(*owned);  // with the slice's own length: a wrong one would be reported
    list.deinit();
    EXPECT_TRUE(checking.clean()) << n;
  }
}

TEST(List, AppendSliceAndShrink) {
  CheckingAllocator checking;
  List<int> list(checking.allocator());
  const int more[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(list.appendSlice(more));
  ASSERT_TRUE(list.appendSlice(std::span<const int>(more, 2)));
  EXPECT_EQ(std::vector<int>(list.items().begin(), list.items().end()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2}));
  list.shrinkRetainingCapacity(3);
  EXPECT_EQ(list.size(), 3u);
  list.clearRetainingCapacity();
  EXPECT_TRUE(list.empty());
  EXPECT_GE(list.capacity(), 13u);
  EXPECT_DEATH(list[0], "list index out of range");
  list.deinit();
  EXPECT_TRUE(checking.clean());
}

// A list releases its array at scope end; a moved list hands it over and
// the moved-from one releases nothing (a second release would be counted).
TEST(List, ScopeEndReleasesTheArrayOnceAfterAMove) {
  CheckingAllocator checking;
  {
    List<int> first(checking.allocator());
    ASSERT_TRUE(first.append(1));
    List<int> second(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.capacity(), 0u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], 1);
    ASSERT_TRUE(first.append(2));  // the moved-from list is usable again
    second.deinit();               // an early release; scope end adds nothing
  }
  EXPECT_TRUE(checking.clean());
}

// Under every failure index: what the list was handed stays owned by it
// (a string whose append fails included) and is released at scope end,
// unless the list handed strings and array over as one owned array.
TEST(OwnedStringList, ReleasesItsStringsAtScopeEndOrHandsThemOver) {
  for (size_t failAt = 0;; failAt++) {
    CheckingAllocator checking;
    FailingAllocator failing(checking.allocator(), failAt);
    Allocator a = failing.allocator();
    bool failed = false;
    {
      OwnedStringList list(a);
      for (Bytes word : {Bytes("alpha"), Bytes(""), Bytes("gamma"), Bytes("\0x", 2)}) {
        auto copy = a.dupe(word);
        if (!copy || !list.adopt(*copy)) {
          failed = true;
          break;
        }
      }
      if (!failed) {
        auto owned = list.toOwnedSlice();
        if (owned) {
          EXPECT_TRUE(list.empty());
          ASSERT_EQ(owned->size(), 4u);
          EXPECT_EQ((*owned)[3], Bytes("\0x", 2));
          freeStrings(a, *owned);
        } else {
          // A failed hand-over (the shrink to the exact count) leaves the
          // list as it was, still owning every copy until its scope ends.
          EXPECT_EQ(list.size(), 4u);
          failed = true;
        }
      }
    }
    EXPECT_TRUE(checking.clean()) << failAt;
    EXPECT_EQ(failed, failing.hasInducedFailure());
    if (!failing.hasInducedFailure()) break;
  }
}

// A holder releases its block at scope end, once, also after a move; a
// released holder releases nothing.
TEST(OwnedArray, ReleasesOnceUnlessHandedOver) {
  CheckingAllocator checking;
  Allocator a = checking.allocator();
  OwnedBytes kept{};
  {
    OwnedString first(a, *a.dupe("text"));
    OwnedString second(std::move(first));
    EXPECT_TRUE(first.get().empty());
    EXPECT_EQ(view(second), "text");
    OwnedString third(a, *a.dupe("kept"));
    kept = third.release();
    Owned<int> number(a, *a.create<int>(7));
    Owned<int> moved(std::move(number));
    EXPECT_EQ(number.get(), nullptr);
    EXPECT_EQ(*moved.get(), 7);
  }
  EXPECT_EQ(checking.liveBlocks(), 1u);
  EXPECT_EQ(view(kept), "kept");
  a.free(kept);
  EXPECT_TRUE(checking.clean());
}

// Moving into a holder releases what it held before and takes the other's
// block; moving into an empty holder releases nothing.
TEST(OwnedArray, MoveAssignmentReleasesTheOldBlock) {
  CheckingAllocator checking;
  Allocator a = checking.allocator();
  {
    OwnedString holder;
    holder = OwnedString(a, *a.dupe("first"));
    EXPECT_EQ(checking.liveBlocks(), 1u);
    holder = OwnedString(a, *a.dupe("second"));
    EXPECT_EQ(checking.liveBlocks(), 1u);
    EXPECT_EQ(view(holder), "second");
    holder = OwnedString();
    EXPECT_EQ(checking.liveBlocks(), 0u);
  }
  EXPECT_TRUE(checking.clean()) << checking.report();
}

TEST(ByteBuffer, PrintOutOfMemoryKeepsWhatItHeld) {
  for (size_t failAt = 0;; failAt++) {
    CheckingAllocator checking;
    FailingAllocator failing(checking.allocator(), failAt, Mode::fromIndexOn);
    ByteBuffer buffer(failing.allocator());
    std::string expected;
    for (int i = 0; i < 20; i++) {
      std::string before(buffer.bytes());
      auto printed = buffer.print("${d}\r\n{s}\r\n", i, Bytes("some text to grow the buffer"));
      if (!printed) {
        EXPECT_EQ(printed.error(), Error::OutOfMemory);
        EXPECT_EQ(std::string(buffer.bytes()), before);
        break;
      }
      expected += "$" + std::to_string(i) + "\r\nsome text to grow the buffer\r\n";
      EXPECT_EQ(std::string(buffer.bytes()), expected);
    }
    buffer.deinit();
    EXPECT_TRUE(checking.clean());
    if (!failing.hasInducedFailure()) break;
  }
}

struct Pair {
  int a;
  int b;
  Pair(int x, int y) : a(x), b(y) {}
};

TEST(Allocator, HelpersRoundTrip) {
  CheckingAllocator checking;
  Allocator a = checking.allocator();
  auto pair = a.create<Pair>(3, 4);
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)->a + (*pair)->b, 7);
  a.destroy(*pair);
  auto copy = a.dupe("bytes\0here");
  ASSERT_TRUE(copy);
  EXPECT_EQ(view(*copy), Bytes("bytes"));
  a.free(*copy);
  auto text = a.allocPrint("{s}-{d}", Bytes("n"), 42);
  ASSERT_TRUE(text);
  EXPECT_EQ(view(*text), "n-42");
  EXPECT_EQ(text->size(), 4u);
  a.free(*text);
  auto none = a.alloc<int>(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  a.free(*none);
  auto huge = a.alloc<uint64_t>(SIZE_MAX / 4);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), Error::OutOfMemory);
  EXPECT_TRUE(checking.clean());
}

TEST(Allocator, CreateFailsByValue) {
  CheckingAllocator checking;
  FailingAllocator failing(checking.allocator(), 0);
  auto pair = failing.allocator().create<Pair>(1, 2);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), Error::OutOfMemory);
  auto text = failing.allocator().allocPrint("{d}", 5);  // attempt 1 succeeds
  ASSERT_TRUE(text);
  failing.allocator().free(*text);
  EXPECT_TRUE(checking.clean());
}

}  // namespace
}  // namespace morvane
