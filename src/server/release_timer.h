// The server's release timer: the clock on which the allocator gives back
// the memory it keeps for reuse (base/memory_release.h).
//
// The timer is armed after a request when the server has a release hook
// and the timer is not armed yet; it expires kReleaseIntervalNanoseconds
// later, calls the hook, and is armed again for another interval while
// the hook says something is still kept.  So a busy server calls the
// hook once a second, an idle one until its allocator keeps nothing any
// more (a couple of calls), and then not at all until the next request:
// the timer never keeps an idle loop turning.
//
// The timer's completion lives in the `Server` (server.h), which outlives
// the loop's run; `releaseTimerArmed` says whether the loop holds it.
#pragma once

#include <time.h>

#include <cstdint>

#include "event_loop/watcher/tcp.h"

namespace morvane {

struct Server;

inline constexpr int64_t kReleaseIntervalNanoseconds = 1'000'000'000;

// The deadline `nanoseconds` after `now`, a reading of the monotonic
// clock, with whole seconds carried into `tv_sec` so that `tv_nsec` stays
// below one second.
__kernel_timespec deadlineAfter(timespec now, int64_t nanoseconds);

// After a request: arms the release timer when the server has a hook and
// the timer is not armed.
void armReleaseTimer(Server* server, Loop* loop);

}  // namespace morvane
