// The ring layer: one Linux io_uring instance, over liburing.
//
// `IoUring` owns the ring's descriptor and its mapped submission and
// completion queues from `init` until `deinit` or the end of its scope.
// It offers exactly what the loop needs and turns every negative error
// number into a named error once, here:
//   init              a ring of exactly `entries` submission entries, in the
//                     kernel's single-mapping layout, with deferred
//                     completion work where the kernel offers it (below);
//                     the set-up system call and the mapping of the queues
//                     are separate steps, each with its own error names
//   get_sqe           the next free submission entry (still holding its old
//                     contents), or SubmissionQueueFull
//   submit            enters every entry taken since the last submit, in the
//                     order taken (to_submit = their number, min_complete 0)
//   submit_and_wait   the same, waiting for at least n completion entries
//   copy_cqes         copies up to batch.size() ready completion entries,
//                     oldest first, and releases their slots in one step;
//                     enters the kernel to wait first when none is ready and
//                     n is above 0, or to flush an overflowed completion queue
//                     or deferred completion work
//   deinit            unmaps the queues and closes the descriptor, before
//                     the handle's scope ends (which does the same for a
//                     ring still open)
//
// Deferred completion work: by default the kernel finishes a socket
// operation (a receive whose data has arrived) by interrupting the thread
// at its next system call, whatever that call is; the server writes its
// diagnostic lines between receives, so each write took the socket's lock
// against the peer still delivering to it.  With a single issuer and
// deferred work the kernel finishes them all when the loop enters the ring
// to wait, in one batch.  Completions, their order and their results are
// the same.  The ring must then be entered only from the thread that set
// it up, which the loop guarantees (it runs on one thread).
//
// The handle holds no pointer to itself and may be moved; the moved-from
// handle is closed.  Nothing here allocates.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <span>

#include "base/error.h"

namespace morvane {

class IoUring {
 public:
  static constexpr uint32_t kDeferredCompletionFlags =
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

  static Outcome<IoUring> init(uint32_t entries);

  IoUring(IoUring&& other) noexcept;
  IoUring(const IoUring&) = delete;
  IoUring& operator=(const IoUring&) = delete;
  IoUring& operator=(IoUring&&) = delete;
  // Tears an open ring down; a closed or moved-from one holds nothing.
  ~IoUring() {
    if (open_) deinit();
  }

  Outcome<io_uring_sqe*> get_sqe();
  Outcome<uint32_t> submit();
  Outcome<uint32_t> submit_and_wait(uint32_t wait);
  Outcome<uint32_t> copy_cqes(std::span<io_uring_cqe> batch, uint32_t wait);
  void deinit();

  bool isOpen() const { return open_; }
  uint32_t sqEntries() const { return ring_.sq.ring_entries; }
  int fd() const { return ring_.ring_fd; }

 private:
  IoUring() = default;
  uint32_t copyReady(std::span<io_uring_cqe> batch);
  bool completionsPending() const;

  io_uring ring_{};
  bool open_ = false;
};

// The named error of a failed io_uring_setup (`err` is a positive error
// number); a number without a name is reported on standard error and gives
// Unexpected.
Error ringSetupError(int err);

// The named error of a failed mapping of the ring's queues (`err` is a
// positive error number); a number without a name is reported on standard
// error and gives Unexpected.
Error ringMappingError(int err);

// The named error of a failed io_uring_enter (`err` is a positive error
// number); a number without a name is reported on standard error and gives
// Unexpected.
Error ringEnterError(int err);

}  // namespace morvane
