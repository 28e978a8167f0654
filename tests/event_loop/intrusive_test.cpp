// The overflow queue of the loop: an intrusive FIFO of completions linked
// through their `next` field.
#include <gtest/gtest.h>

#include <vector>

#include "event_loop/backend/io_uring/completion.h"
#include "event_loop/queue/intrusive.h"

namespace morvane {
namespace {

TEST(Intrusive, PopsInPushOrderAndUnlinks) {
  Completion a, b, c;
  Intrusive<Completion> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pop(), nullptr);
  q.push(&a);
  q.push(&b);
  q.push(&c);
  EXPECT_EQ(q.head, &a);
  EXPECT_EQ(q.tail, &c);
  std::vector<Completion*> popped;
  while (Completion* x = q.pop()) {
    popped.push_back(x);
    EXPECT_EQ(x->next, nullptr);
  }
  EXPECT_EQ(popped, (std::vector<Completion*>{&a, &b, &c}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
}

TEST(Intrusive, PoppingTheOnlyElementEmptiesBothEnds) {
  Completion a;
  Intrusive<Completion> q;
  q.push(&a);
  EXPECT_EQ(q.head, &a);
  EXPECT_EQ(q.tail, &a);
  EXPECT_EQ(q.pop(), &a);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  // It can be pushed again once unlinked.
  q.push(&a);
  EXPECT_EQ(q.pop(), &a);
}

TEST(IntrusiveDeathTest, PushOfALinkedRecordAborts) {
  Completion a, b;
  Intrusive<Completion> q;
  a.next = &b;
  EXPECT_DEATH(q.push(&a), "already linked");
}

}  // namespace
}  // namespace morvane
