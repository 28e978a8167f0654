// The release timer: the clock on which the server lets its allocator
// give back what it keeps.  It calls the hook once an interval while the
// hook says something is still kept, stops when it says nothing is, and
// never keeps an idle loop turning after that.
#include "src/server/release_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "event_loop/backend/io_uring/loop.h"
#include "src/server/server.h"
#include "tests/support/checking_allocator.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// A hook that reports something kept for its first `keptFor` calls.
struct CountingHook {
  int calls = 0;
  int keptFor = 0;
  static bool release(void* ctx) {
    auto* hook = static_cast<CountingHook*>(ctx);
    return ++hook->calls < hook->keptFor + 1;
  }
};

class ReleaseTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto server = Server::init(checking_.allocator(), Address::initIp4(loopback, 0));
    ASSERT_TRUE(server.has_value());
    server_.emplace(std::move(*server));
    auto loop = Loop::init(Options{.entries = 8});
    ASSERT_TRUE(loop.has_value());
    loop_.emplace(std::move(*loop));
  }

  // Runs the loop until it holds nothing, for at most `limit`; true when
  // it came to hold nothing (a timer that never stops fails the test
  // instead of hanging it).
  bool runUntilIdleWithin(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (loop_->active() > 0 || !loop_->submissions().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!loop_->run(RunMode::once).has_value()) return false;
    }
    return true;
  }

  test_support::CheckingAllocator checking_;
  std::optional<Server> server_;
  std::optional<Loop> loop_;
};

// Armed twice (two requests in one interval), the timer runs once per
// interval: the hook is called until it reports nothing kept, one
// interval apart, and then the loop has nothing left and its run ends.
TEST_F(ReleaseTimer, CallsTheHookEachIntervalUntilNothingIsKeptThenStops) {
  CountingHook hook{.keptFor = 1};
  server_->memoryRelease = MemoryRelease{&hook, CountingHook::release};
  auto start = std::chrono::steady_clock::now();
  armReleaseTimer(&*server_, &*loop_);
  armReleaseTimer(&*server_, &*loop_);
  EXPECT_TRUE(server_->releaseTimerArmed);
  ASSERT_TRUE(runUntilIdleWithin(10s)) << "the timer went on after nothing was kept";
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hook.calls, 2);
  EXPECT_FALSE(server_->releaseTimerArmed);
  // Two intervals: the first call, then the one that found nothing kept.
  EXPECT_GE(took, 2 * std::chrono::nanoseconds(kReleaseIntervalNanoseconds));
  // A later request arms it again.
  armReleaseTimer(&*server_, &*loop_);
  ASSERT_TRUE(runUntilIdleWithin(10s));
  EXPECT_EQ(hook.calls, 3);
}

// Without a hook nothing is armed: the loop has no operation to run.
TEST_F(ReleaseTimer, WithoutAHookNothingIsArmed) {
  armReleaseTimer(&*server_, &*loop_);
  EXPECT_FALSE(server_->releaseTimerArmed);
  EXPECT_EQ(loop_->active(), 0u);
  EXPECT_TRUE(loop_->submissions().empty());
}

// The deadline carries whole seconds out of the nanoseconds.
TEST(ReleaseTimerDeadline, IsTheIntervalAfterNowWithNanosecondsBelowOneSecond) {
  struct Case {
    timespec now;
    int64_t after;
    __kernel_timespec want;
  };
  const Case cases[] = {
      {{10, 0}, kReleaseIntervalNanoseconds, {11, 0}},
      {{10, 999'999'999}, kReleaseIntervalNanoseconds, {11, 999'999'999}},
      {{10, 999'999'999}, 1, {11, 0}},
      {{0, 500'000'000}, 2'600'000'000, {3, 100'000'000}},
  };
  for (const Case& c : cases) {
    __kernel_timespec got = deadlineAfter(c.now, c.after);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
  }
}

}  // namespace
}  // namespace morvane
