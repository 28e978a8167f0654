// Loop-wide types shared by every backend and by the watchers.
//
// What a run does (`RunMode`), what a callback answers (`CallbackAction`),
// the public state of a completion (`CompletionState`), the creation
// options of a loop (`Options`) and the raw callback shape (`Callback`)
// with its default, `noopCallback`.  These are plain values; nothing here
// owns memory.
//
// A raw callback receives, in this order: the completion's opaque user
// data (may be null), the loop, the completion itself and the operation's
// result by value.  It runs on the loop's thread inside a pass and tells
// the loop what to do with the completion next.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace morvane {

// What the loop does with a completion after its callback returned.
enum class CallbackAction : int {
  disarm = 0,  // the operation is finished; the completion stays dead
  rearm = 1,   // add the same, unchanged operation again at once
};

// How long `Loop::run` runs.
enum class RunMode : int {
  no_wait = 0,     // one pass, never waits
  once = 1,        // until a pass has taken at least one completion entry
  until_done = 2,  // until nothing is in flight and nothing is queued
};

// The public form of a completion's state.
enum class CompletionState : int {
  dead = 0,    // owned by its owner, not by the loop
  active = 1,  // added to the loop and not yet delivered
};

// Only named by `Options`; nothing creates or uses a thread pool.
struct ThreadPool;

struct Options {
  uint32_t entries = 256;             // ring entries (a power of two, at most 8191)
  ThreadPool* thread_pool = nullptr;  // ignored by the io_uring loop
};

class Loop;
struct Completion;
struct Result;

using Callback = CallbackAction (*)(void* userdata, Loop* loop, Completion* completion,
                                    Result result);

// Ignores its arguments and returns `disarm`; the default callback of a
// completion.
CallbackAction noopCallback(void* userdata, Loop* loop, Completion* completion, Result result);

Bytes tagName(CallbackAction action);
Bytes tagName(RunMode mode);
Bytes tagName(CompletionState state);

}  // namespace morvane
