// The send queue alone, over a checking allocator: the order in which its
// blocks come back, and what its own array costs while replies wait and
// after they have drained.
#include "src/server/send_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/checking_allocator.h"

namespace morvane {
namespace {

// A block holding `text`, made by `allocator` as the send path makes its
// replies.
OwnedString blockOf(Allocator allocator, const std::string& text) {
  auto made = allocator.dupe(text);
  if (!made) return OwnedString();
  return OwnedString(allocator, *made);
}

// Runs a script against a queue and a model of it: a positive step pushes
// that many new blocks, a negative one pops that many, each pop checked
// against the oldest block the model holds.  Whatever remains is popped
// at the end.
void followScript(Allocator allocator, const std::vector<int>& script) {
  SendQueue queue(allocator);
  std::deque<std::string> model;
  int next = 0;
  auto popOne = [&] {
    ASSERT_FALSE(queue.empty()) << "the queue lost blocks: " << model.size() << " should wait";
    Reply reply = queue.pop();
    ASSERT_EQ(std::string(reply.block()), model.front());
    model.pop_front();
  };
  for (int step : script) {
    for (int i = 0; i < step; i++) {
      std::string text = "reply " + std::to_string(next++);
      ASSERT_TRUE(queue.push(Reply(blockOf(allocator, text))).has_value());
      model.push_back(text);
    }
    for (int i = 0; i < -step; i++) ASSERT_NO_FATAL_FAILURE(popOne());
    ASSERT_EQ(queue.empty(), model.empty());
  }
  while (!model.empty()) ASSERT_NO_FATAL_FAILURE(popOne());
  EXPECT_TRUE(queue.empty());
}

// Blocks come back oldest first however pushes and pops interleave: when
// an array whose first slots are done fills up, the waiting blocks move
// down before the next push, and the pops after it go on from the oldest.
TEST(SendQueue, PopsGiveTheBlocksInPushOrder) {
  struct Case {
    const char* name;
    std::vector<int> script;
  };
  std::vector<Case> cases = {
      {"full array, two done, one pushed", {8, -2, 1}},
      {"full array, seven done, five pushed", {8, -7, 5}},
      {"moved down, then grown", {8, -2, 1, 3, 5}},
      {"grown, then moved down", {9, -3, 10}},
      {"drained in between", {8, -8, 3, -1, 8}},
      {"one at a time behind three", {3, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}},
  };
  // A long walk in which the count waiting wanders between none and a few
  // dozen, so that blocks move down from every head position.
  std::vector<int> walk;
  uint32_t state = 12345;
  int waiting = 0;
  for (int i = 0; i < 4000; i++) {
    state = state * 1103515245u + 12345u;
    int step = static_cast<int>((state >> 16) % 7) - 3;
    if (waiting + step < 0) step = -waiting;
    if (waiting + step > 40) step = 40 - waiting;
    waiting += step;
    walk.push_back(step);
  }
  cases.push_back({"a long walk", walk});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CheckingAllocator checking;
    followScript(checking.allocator(), c.script);
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// With a constant few replies waiting, however many have passed through,
// the queue's array stays as small as its first growth: the slots of
// replies already sent are reused, never stacked up beside those waiting.
TEST(SendQueue, ItsArrayStaysBoundedByTheRepliesThatWait) {
  test_support::CheckingAllocator checking;
  Allocator allocator = checking.allocator();
  SendQueue queue(allocator);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(queue.push(Reply(blockOf(allocator, "x"))).has_value());
  checking.restartPeak();
  for (int i = 0; i < 100'000; i++) {
    (void)queue.pop();
    ASSERT_TRUE(queue.push(Reply(blockOf(allocator, "x"))).has_value());
  }
  // At most four one-byte blocks at once: three waiting and one popped
  // or newly made.
  EXPECT_LE(checking.peakBytes(), kDrainedSendSlots * sizeof(HeldReply) + 4);
  queue.deinit();
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Once drained, the queue keeps an array of kDrainedSendSlots slots for
// the next burst and gives back a larger one: a client whose bursts leave
// up to 8 replies waiting makes the queue allocate its array once, not
// once per burst, and one that left more waiting holds nothing of them
// once it has read them.
TEST(SendQueue, ADrainedQueueKeepsASmallArrayAndGivesBackALargeOne) {
  struct Case {
    int burst;
    bool keepsArray;
  };
  const Case cases[] = {{1, true}, {2, true}, {8, true}, {9, false}, {100, false}};
  constexpr int kBursts = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE("bursts of " + std::to_string(c.burst));
    test_support::CheckingAllocator checking;
    Allocator allocator = checking.allocator();
    SendQueue queue(allocator);
    size_t arrays = 0;  // allocations made by the queue itself
    for (int b = 0; b < kBursts; b++) {
      size_t before = checking.attempts();
      for (int i = 0; i < c.burst; i++) {
        ASSERT_TRUE(queue.push(Reply(blockOf(allocator, "x"))).has_value());
      }
      arrays += checking.attempts() - before - static_cast<size_t>(c.burst);
      while (!queue.empty()) (void)queue.pop();
      size_t kept = c.keepsArray ? kDrainedSendSlots * sizeof(HeldReply) : 0;
      ASSERT_EQ(checking.liveBytes(), kept) << "after burst " << b;
    }
    if (c.keepsArray) {
      EXPECT_EQ(arrays, 1u);
    }
    queue.deinit();
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

}  // namespace
}  // namespace morvane
