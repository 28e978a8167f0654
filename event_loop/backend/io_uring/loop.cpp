#include "event_loop/backend/io_uring/loop.h"

#include <time.h>

#include "base/invariant.h"
#include "event_loop/backend/io_uring/prepare.h"

namespace morvane {

Outcome<Loop> Loop::init(Options options) {
  if (options.entries > kMaxEntries) return raise(Error::TooManyEntries);
  IoUring ring = MV_TRY(IoUring::init(options.entries));
  Loop loop(std::move(ring));
  loop.update_now();
  return loop;
}

Loop::Loop(IoUring ring) : ring_(std::move(ring)) {
  flags_.now_outdated = true;
  flags_.stopped = false;
  flags_.in_run = false;
}

Loop::Loop(Loop&& other) noexcept
    : ring_(std::move(other.ring_)),
      active_(other.active_),
      submissions_(other.submissions_),
      cached_now_(other.cached_now_),
      flags_(other.flags_) {
  other.active_ = 0;
  other.submissions_ = {};
}

void Loop::deinit() {
  invariant(ring_.isOpen(), "a loop was torn down twice");
  ring_.deinit();
}

void Loop::update_now() {
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
  cached_now_.tv_sec = now.tv_sec;
  cached_now_.tv_nsec = now.tv_nsec;
  flags_.now_outdated = false;
}

void Loop::add(Completion* completion) { add_(completion, false); }

// A free submission entry, or null when the queue is full.  With
// `try_submit`, a full queue is first emptied into the kernel once; an
// error of that submit is dropped (the completion waits on the overflow
// queue and the next pass tries again).
io_uring_sqe* Loop::takeEntry_(bool try_submit) {
  Outcome<io_uring_sqe*> sqe = ring_.get_sqe();
  if (sqe) return *sqe;
  if (!try_submit || !submit()) return nullptr;
  sqe = ring_.get_sqe();
  return sqe ? *sqe : nullptr;
}

void Loop::add_(Completion* completion, bool try_submit) {
  completion->flags.state = Completion::State::active;
  io_uring_sqe* sqe = takeEntry_(try_submit);
  if (sqe == nullptr) {
    // A full submission queue is no error: the completion waits its turn.
    submissions_.push(completion);
    return;
  }
  active_++;
  if (completion->op.type == OperationType::noop) {
    // The slot is already taken; a no-operation entry with user data 0
    // fills it harmlessly and its completion entry is skipped.
    prepareNop(sqe);
    completion->flags.state = Completion::State::dead;
    active_--;
    return;
  }
  prepareEntry(sqe, *completion);
}

Outcome<void> Loop::submit() {
  MV_TRY(ring_.submit());
  // Queued completions get their entries oldest first; one that still
  // finds no entry goes back behind those that went back before it.
  Intrusive<Completion> waiting = submissions_;
  submissions_ = {};
  while (Completion* completion = waiting.pop()) add_(completion, true);
  return {};
}

Outcome<void> Loop::run(RunMode mode) {
  switch (mode) {
    case RunMode::no_wait: return tick_<RunMode::no_wait>();
    case RunMode::once: return tick_<RunMode::once>();
    case RunMode::until_done: return tick_<RunMode::until_done>();
  }
  invariantFailed("a run mode of no known value", std::source_location::current());
}

template <RunMode mode>
Outcome<void> Loop::tick_() {
  if (flags_.in_run) return raise(Error::NestedRunsNotAllowed);
  flags_.in_run = true;
  constexpr uint32_t wait = mode == RunMode::no_wait ? 0 : 1;
  io_uring_cqe batch[kBatch];
  while (!flags_.stopped) {
    flags_.now_outdated = true;
    if (active_ == 0 && submissions_.empty()) break;
    Outcome<uint32_t> count = pass_(batch, wait);
    if (!count) {
      if (count.error() == Error::SignalInterrupt) continue;
      flags_.in_run = false;
      return propagate(count.error());
    }
    if constexpr (mode == RunMode::no_wait) break;
    if constexpr (mode == RunMode::once) {
      if (*count > 0) break;
    }
  }
  flags_.in_run = false;
  return {};
}

// Enters what is prepared (waiting when nothing is queued), copies the
// ready completion entries and calls them back; gives how many were
// copied.
Outcome<uint32_t> Loop::pass_(std::span<io_uring_cqe> batch, uint32_t wait) {
  if (submissions_.empty()) {
    MV_TRY(ring_.submit_and_wait(wait));
  } else {
    MV_TRY(submit());
  }
  uint32_t count = MV_TRY(ring_.copy_cqes(batch, wait));
  deliver_(batch.first(count));
  return count;
}

void Loop::deliver_(std::span<const io_uring_cqe> entries) {
  for (const io_uring_cqe& cqe : entries) {
    // User data 0 answers a no-operation entry that carries no completion.
    if (cqe.user_data == 0) continue;
    auto* completion = reinterpret_cast<Completion*>(static_cast<uintptr_t>(cqe.user_data));
    invariant(active_ > 0, "a completion entry arrived with no entry in flight");
    active_--;
    completion->flags.state = Completion::State::dead;
    if (completion->invoke(*this, cqe.res) == CallbackAction::rearm) add(completion);
  }
}

}  // namespace morvane
