// The hook through which the server lets the process's allocator give
// back, over time, the memory that it keeps for reuse.
//
// The general-purpose allocator keeps the pages of what was released for
// a while, so that a steady stream of large replies reuses them instead
// of mapping and faulting fresh ones (gpa.h).  That reserve goes back on
// a clock rather than on each release, and the server's loop is the
// clock: while the hook says something is kept, the server calls it once
// a second (release_timer.h).  `release()` gives back what the allocator
// kept without its being needed since the previous call, and tells
// whether anything is still kept.  An empty hook (an allocator that keeps
// nothing, as in most tests) is never called.
//
// The hook owns nothing; `ctx` is the allocator's, valid while it lives.
#pragma once

namespace morvane {

struct MemoryRelease {
  void* ctx = nullptr;
  bool (*releaseUnused)(void* ctx) = nullptr;

  bool isSet() const { return releaseUnused != nullptr; }
  // True while the allocator still keeps something for reuse.
  bool release() const { return releaseUnused(ctx); }
};

}  // namespace morvane
