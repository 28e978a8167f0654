// The caller-owned record of one asynchronous operation.
//
// A `Completion` holds the operation to perform (`op`), what to call when
// it ends (`callback` with `userdata`), the link of the loop's overflow
// queue (`next`) and its state.  Its owner allocates it and keeps it at a
// fixed address; the loop never allocates, moves or frees one.  Its
// address is the io_uring user data of its submission, which is how the
// loop finds it again when the kernel reports the end of the operation.
//
//   [ op: Operation | userdata | callback | next | flags { state:1 } ]
//
// Contract with the loop: while `active` (from `Loop::add` until the pass
// has taken its completion entry and set it `dead`, just before its
// callback runs) the record, its operation, its buffer memory, `userdata`,
// `callback` and `next` must stay as they are.  A completion may be added
// again from inside its own callback (it is `dead` by then; the callback
// then returns `disarm`), or after its callback has run.
//
// A default-constructed completion is the default completion: a `noop`
// with null user data, `noopCallback`, no link and state `dead`.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "event_loop/backend/io_uring/operation.h"
#include "event_loop/backend/io_uring/result.h"
#include "event_loop/loop/loop.h"

namespace morvane {

struct Completion {
  // The state bit of a completion.
  enum class State : uint8_t {
    dead = 0,    // not owned by the loop
    active = 1,  // added to the loop and not yet delivered
  };

  struct Flags {
    State state : 1 = State::dead;
  };

  Operation op = {};
  void* userdata = nullptr;
  Callback callback = noopCallback;
  Completion* next = nullptr;
  Flags flags = {};

  CompletionState state() const {
    return flags.state == State::active ? CompletionState::active : CompletionState::dead;
  }

  // Turns the kernel's result `res` of `op` into the operation's `Result`
  // and calls `callback` with `userdata`, the loop, this completion and
  // that result; gives the callback's action unchanged.  Two results are
  // absorbed without a callback and give `rearm`: an interrupted `write`
  // or `pwrite`, and a `timer` with a `reset` pending (its `next` then
  // becomes the former `reset`).  An error number the kind does not name
  // is reported on standard error and delivered as `Unexpected`.  Called
  // by the loop after it has set the completion `dead`.
  CallbackAction invoke(Loop& loop, int32_t res);

  // The shared result of the read kinds (`read`, `pread`, `recv`,
  // `recvmsg`), one instance per kind: a positive `res` is a byte count; 0
  // is end of stream, except a read into an empty slice, which counts 0
  // bytes.
  template <OperationType K>
  Outcome<size_t> readResult(int32_t res) const;

 private:
  bool absorbed(int32_t res);
  Result resultOf(int32_t res) const;
};

Bytes tagName(Completion::State state);

}  // namespace morvane
