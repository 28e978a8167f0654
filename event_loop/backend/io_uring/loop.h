// The completion event loop over one io_uring ring, driven by the thread
// that runs it.
//
// The loop turns each added `Completion` into one submission entry whose
// user data is the completion's address, hands the prepared entries to
// the kernel in batches, waits for completion entries, and calls each
// completion's callback through `Completion::invoke`.  It never
// allocates, and never owns, moves or frees a completion: it keeps no
// table of what is in flight, only a count (`active`), because the kernel
// hands each completion's address back in its completion entry.
// Completions that find the submission queue full wait on the overflow
// queue (`submissions`) and get their entries at the next pass, ahead of
// anything added later, so entries reach the kernel in the order their
// completions were added.
//
//   Loop: [ ring: IoUring | active | submissions: head, tail |
//           cached_now | flags: now_outdated, stopped, in_run ]
//
// Invariants: `active` counts submission entries taken for completions
// whose completion entries have not yet been processed; a completion on
// the overflow queue holds no entry and is not counted, and neither is
// the no-operation entry (user data 0) that fills the slot of a `noop`
// completion.  A completion is `active` from `add` until its pass has
// taken its completion entry; a `noop` completion is dead again as soon
// as it has its slot.
//
// A pass of a run: end if stopped; end if nothing is active or queued;
// enter the prepared entries and wait for a completion entry (or, with a
// non-empty overflow queue, enter them without waiting, give the queued
// completions entries, and then wait only when no completion entry is
// ready); copy up to 128 completion entries; call back each one in order,
// re-adding at once every completion whose callback answers `rearm`.  A
// `no_wait` pass never waits.  A signal that interrupts the kernel call
// starts the pass again.
//
// `init` returns the loop by value; it holds no pointer to itself, so it
// moves (the moved-from loop holds no ring).  The ring goes down when the
// loop's scope ends, also after a failed run, or earlier with `deinit`
// (once); completions still in flight or queued are then never called
// back.
#pragma once

#include <linux/time_types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "event_loop/backend/io_uring/completion.h"
#include "event_loop/backend/io_uring/io_uring.h"
#include "event_loop/loop/loop.h"
#include "event_loop/queue/intrusive.h"

namespace morvane {

class Loop {
 public:
  static constexpr uint32_t kMaxEntries = 8191;  // what fits 13 bits
  static constexpr size_t kBatch = 128;          // completion entries per pass

  struct Flags {
    // Set by `init` before it reads the clock and at the start of every
    // pass, cleared by `update_now`; nothing tests it.
    bool now_outdated : 1;
    // Tested at the start of every pass (a set flag ends the run), but
    // nothing sets it: it stays false.
    bool stopped : 1;
    // Set while `run` runs, so that a run from inside a callback fails.
    bool in_run : 1;
  };

  // A ring of `options.entries` entries; `options.thread_pool` is not
  // looked at.  Errors: TooManyEntries above 8191, before the
  // ring is touched; EntriesZero and EntriesNotPowerOfTwo (so 4096 is the
  // largest count that can succeed); then the names of the ring's set-up
  // and of the mapping of its queues (io_uring.h), unchanged.
  static Outcome<Loop> init(Options options);

  Loop(Loop&& other) noexcept;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  Loop& operator=(Loop&&) = delete;
  // Tears the ring down unless `deinit` already has.
  ~Loop() {
    if (ring_.isOpen()) deinit();
  }

  // Tears the ring down before the loop's scope ends; a second teardown is
  // a fault.  Completions still in flight or queued are left as they are
  // and are never called back.
  void deinit();

  // Runs passes until the mode's exit test holds.  Errors: those of
  // `submit` (SubmitError; an interrupted pass starts again, so never
  // SignalInterrupt), and NestedRunsNotAllowed when called from inside a
  // callback.
  Outcome<void> run(RunMode mode);

  // Takes a submission entry for `completion` and prepares it, or queues the
  // completion when the submission queue is full.  Enters nothing into the
  // kernel: the entry reaches it at the next pass.  The completion must be
  // dead; it stays owned by the caller and must stay valid until its
  // callback has run.
  void add(Completion* completion);

  // Enters every prepared entry, then gives the queued completions entries,
  // oldest first; they reach the kernel with the next submit.  Whenever the
  // submission queue fills on the way, it is entered again at once (an
  // error there is dropped, and the completion waits on the overflow queue
  // for the next pass).  Errors: SubmitError, from the first entry only.
  Outcome<void> submit();

  // Reads the monotonic clock into `cached_now`.
  void update_now();

  size_t active() const { return active_; }
  const Intrusive<Completion>& submissions() const { return submissions_; }
  Flags flags() const { return flags_; }
  __kernel_timespec cached_now() const { return cached_now_; }
  const IoUring& ring() const { return ring_; }

 private:
  explicit Loop(IoUring ring);

  void add_(Completion* completion, bool try_submit);
  io_uring_sqe* takeEntry_(bool try_submit);
  template <RunMode mode>
  Outcome<void> tick_();
  Outcome<uint32_t> pass_(std::span<io_uring_cqe> batch, uint32_t wait);
  void deliver_(std::span<const io_uring_cqe> entries);

  IoUring ring_;
  size_t active_ = 0;
  Intrusive<Completion> submissions_;
  // Written by `update_now`, which only `init` calls; nothing reads it.
  __kernel_timespec cached_now_{};
  Flags flags_{};
};

// Arms `completion`, whose operation the caller has just written: gives it
// the caller's `userdata` and raw `callback`, no overflow link and the state
// `dead` that `Loop::add` expects, whatever an earlier operation left there,
// then adds it to `loop`.  The completion stays owned by the caller.
inline void armCompletion(Loop* loop, Completion* completion, void* userdata,
                          Callback callback) {
  completion->userdata = userdata;
  completion->callback = callback;
  completion->next = nullptr;
  completion->flags.state = Completion::State::dead;
  loop->add(completion);
}

}  // namespace morvane
