// The completion record: what a completion does when its owner sets no
// more than its operation, the default callback, and the arming of a
// completion that an earlier operation has left behind.
#include <gtest/gtest.h>

#include "event_loop/backend/io_uring/completion.h"
#include "event_loop/backend/io_uring/loop.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using T = OperationType;
using test_support::Delivery;
using test_support::recordCallback;

// An operation that the kernel completes at once (NotFound): the removal
// of a timer that does not exist.
Operation instantOp() {
  Operation op;
  op.type = T::timer_remove;
  op.timer_remove = {nullptr};
  return op;
}

class CompletionOnTheLoop : public test_support::LoopTest {};

// The server's accept and connection completions start as default ones:
// given nothing but an operation, one is performed once and ends there,
// finished (its default callback disarms it), leaving the loop idle.
TEST_F(CompletionOnTheLoop, DefaultGivenAnOperationRunsItOnceAndEnds) {
  Completion c;
  c.op = instantOp();
  loop().add(&c);
  ASSERT_TRUE(loop().run(RunMode::once).has_value());
  EXPECT_EQ(c.state(), CompletionState::dead);
  EXPECT_EQ(loop().active(), 0u) << "the default callback re-armed the operation";
  EXPECT_TRUE(loop().submissions().empty());
}

TEST(Completion, NoopCallbackAlwaysDisarms) {
  Completion c;
  int anything = 0;
  Result r = Result::of(T::recv, Outcome<size_t>(5));
  EXPECT_EQ(noopCallback(nullptr, nullptr, nullptr, Result{}), CallbackAction::disarm);
  EXPECT_EQ(noopCallback(&anything, nullptr, &c, r), CallbackAction::disarm);
}

// A completion is armed again after its callback has run, still holding
// what that run left: the former user data and callback, and whatever
// link or state it had.  Arming it must replace all of them, also when it
// then has to wait on the overflow queue (which refuses a linked record).
TEST_F(CompletionOnTheLoop, ArmingReplacesWhatAnEarlierOperationLeft) {
  initLoop(1);
  Delivery fillerSeen;
  Completion filler;
  test_support::arm(filler, instantOp(), fillerSeen);
  loop().add(&filler);  // takes the only submission entry

  Delivery earlier, fresh;
  Completion c;
  c.op = instantOp();
  c.userdata = &earlier;
  c.callback = [](void* userdata, Loop*, Completion*, Result) {
    static_cast<Delivery*>(userdata)->calls++;
    return CallbackAction::disarm;
  };
  c.next = &filler;
  c.flags.state = Completion::State::active;
  armCompletion(&loop(), &c, &fresh, recordCallback);
  EXPECT_EQ(loop().submissions().head, &c) << "the completion did not wait for an entry";

  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(fresh.calls, 1);
  EXPECT_EQ(fresh.completion, &c);
  EXPECT_EQ(earlier.calls, 0);
  EXPECT_EQ(fillerSeen.calls, 1);
  EXPECT_EQ(c.state(), CompletionState::dead);
}

}  // namespace
}  // namespace morvane
