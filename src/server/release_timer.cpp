#include "src/server/release_timer.h"

#include "src/server/server.h"

namespace morvane {

__kernel_timespec deadlineAfter(timespec now, int64_t nanoseconds) {
  int64_t nanos = now.tv_nsec + nanoseconds;
  return __kernel_timespec{.tv_sec = now.tv_sec + nanos / 1'000'000'000,
                           .tv_nsec = nanos % 1'000'000'000};
}

namespace {

void setNextDeadline(Completion& c) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  c.op.type = OperationType::timer;
  c.op.timer = Operation::Timer{.next = deadlineAfter(now, kReleaseIntervalNanoseconds),
                                .reset = std::nullopt};
}

// Whatever ended the timer (its expiry, or an error the loop has already
// reported), the hook runs; the timer goes on for another interval while
// the allocator still keeps something.  The new deadline is written into
// the completion before it is re-armed.
CallbackAction releaseTimerCallback(void* userdata, Loop*, Completion* c, Result) {
  auto* server = static_cast<Server*>(userdata);
  if (server->memoryRelease.release()) {
    setNextDeadline(*c);
    return CallbackAction::rearm;
  }
  server->releaseTimerArmed = false;
  return CallbackAction::disarm;
}

}  // namespace

void armReleaseTimer(Server* server, Loop* loop) {
  if (server->releaseTimerArmed || !server->memoryRelease.isSet()) return;
  setNextDeadline(server->releaseTimer);
  server->releaseTimerArmed = true;
  armCompletion(loop, &server->releaseTimer, server, releaseTimerCallback);
}

}  // namespace morvane
