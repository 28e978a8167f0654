// Traces of the current call stack, written to standard error.
//
// Used by the fault report of a broken invariant, the unexpected-errno
// report, the crash reports and the allocator's reports.  The trace is one
// line per frame, "    #<n> " and the frame's symbolic description; it is
// written under the stderr lock and allocates nothing once the unwinder is
// loaded (`warmUpStackTrace`, called at process start-up, loads it ahead
// of any signal handler use).
#pragma once

#include <cstddef>

namespace morvane {

// Writes the current stack, leaving out `skipFrames` innermost frames
// (besides writeStackTrace's own).
void writeStackTrace(size_t skipFrames);

// Writes a stack captured earlier (for example at an allocation).
void writeCapturedStack(void* const* frames, size_t count);

// Captures up to `capacity` return addresses of the current stack.
size_t captureStack(void** frames, size_t capacity, size_t skipFrames);

// Captures up to `capacity` return addresses by following the chain of
// frame pointers (the build keeps them), starting with the return address
// into the caller.  Some tens of nanoseconds instead of microseconds, so
// it can run on every allocation; the walk stays inside the current
// thread's stack and stops at the first frame that does not continue the
// chain (code built without frame pointers, a signal frame).
size_t captureFrameChain(void** frames, size_t capacity);

void warmUpStackTrace();

}  // namespace morvane
