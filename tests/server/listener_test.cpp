// The listener's retry deadline: the monotonic reading it starts from,
// plus the retry interval, as a timespec the kernel reads as such (its
// nanoseconds below one second).  Readings near the end of a second are
// where a carry is due.
#include "src/server/listener.h"

#include <gtest/gtest.h>
#include <time.h>

namespace morvane {
namespace {

struct DeadlineCase {
  timespec now;
  int64_t seconds;
  int64_t nanoseconds;
};

TEST(AcceptRetry, DeadlineIsTheIntervalAfterNowWithNanosecondsBelowOneSecond) {
  static_assert(kAcceptRetryNanoseconds == 100'000'000, "the cases below are for 100 ms");
  const DeadlineCase cases[] = {
      {{.tv_sec = 0, .tv_nsec = 0}, 0, 100'000'000},
      {{.tv_sec = 7, .tv_nsec = 123'456'789}, 7, 223'456'789},
      {{.tv_sec = 7, .tv_nsec = 899'999'999}, 7, 999'999'999},
      {{.tv_sec = 7, .tv_nsec = 900'000'000}, 8, 0},
      {{.tv_sec = 7, .tv_nsec = 950'000'000}, 8, 50'000'000},
      {{.tv_sec = 7, .tv_nsec = 999'999'999}, 8, 99'999'999},
      {{.tv_sec = 86'400 * 365, .tv_nsec = 987'654'321}, 86'400 * 365 + 1, 87'654'321},
  };
  for (const DeadlineCase& c : cases) {
    const __kernel_timespec deadline = acceptRetryDeadline(c.now);
    EXPECT_EQ(deadline.tv_sec, c.seconds) << "now " << c.now.tv_sec << " s " << c.now.tv_nsec;
    EXPECT_EQ(deadline.tv_nsec, c.nanoseconds) << "now " << c.now.tv_sec << " s " << c.now.tv_nsec;
  }
}

}  // namespace
}  // namespace morvane
