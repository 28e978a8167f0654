#include "event_loop/backend/io_uring/io_uring.h"

#include <cerrno>
#include <cstring>

#include "base/invariant.h"
#include "base/log.h"

namespace morvane {

Error ringSetupError(int err) {
  switch (err) {
    case EFAULT: return Error::ParamsOutsideAccessibleAddressSpace;
    case EINVAL: return Error::ArgumentsInvalid;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    // Set-up and mapping both run inside liburing's set-up call, so an
    // exhausted kernel cannot be told apart from a failed mapping here.
    case ENOMEM: return Error::SystemResources;
    case EPERM: return Error::PermissionDenied;
    case ENOSYS: return Error::SystemOutdated;
    case EACCES:
    case ETXTBSY: return Error::AccessDenied;
    case EAGAIN: return Error::LockedMemoryLimitExceeded;
    case ENODEV: return Error::MemoryMappingNotSupported;
    case EEXIST: return Error::MappingAlreadyExists;
    default: return unexpectedErrno(err);
  }
}

Error ringEnterError(int err) {
  switch (err) {
    case EAGAIN: return Error::SystemResources;
    case EBADF: return Error::FileDescriptorInvalid;
    case EBADFD: return Error::FileDescriptorInBadState;
    case EBUSY: return Error::CompletionQueueOvercommitted;
    case EINVAL: return Error::SubmissionQueueEntryInvalid;
    case EFAULT: return Error::BufferInvalid;
    case ENXIO: return Error::RingShuttingDown;
    case EOPNOTSUPP: return Error::OpcodeNotSupported;
    case EINTR: return Error::SignalInterrupt;
    default: return unexpectedErrno(err);
  }
}

namespace {

Outcome<uint32_t> enterOutcome(int rc) {
  if (rc < 0) return raise(ringEnterError(-rc));
  return static_cast<uint32_t>(rc);
}

}  // namespace

Outcome<IoUring> IoUring::init(uint32_t entries) {
  if (entries == 0) return raise(Error::EntriesZero);
  if ((entries & (entries - 1)) != 0) return raise(Error::EntriesNotPowerOfTwo);
  IoUring ring;
  io_uring_params params;
  std::memset(&params, 0, sizeof(params));
  params.flags = kDeferredCompletionFlags;
  int rc = io_uring_queue_init_params(entries, &ring.ring_, &params);
  if (rc == -EINVAL) {
    // A kernel without deferred completion work: the plain ring behaves
    // the same, only with less batching.
    std::memset(&params, 0, sizeof(params));
    rc = io_uring_queue_init_params(entries, &ring.ring_, &params);
  }
  if (rc < 0) return raise(ringSetupError(-rc));
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    // The loop relies on the queues sharing one mapping; older kernels lack it.
    io_uring_queue_exit(&ring.ring_);
    return raise(Error::SystemOutdated);
  }
  ring.open_ = true;
  return ring;
}

IoUring::IoUring(IoUring&& other) noexcept : ring_(other.ring_), open_(other.open_) {
  other.open_ = false;
}

Outcome<io_uring_sqe*> IoUring::get_sqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) return std::unexpected(Error::SubmissionQueueFull);
  return sqe;
}

Outcome<uint32_t> IoUring::submit() { return enterOutcome(io_uring_submit(&ring_)); }

Outcome<uint32_t> IoUring::submit_and_wait(uint32_t wait) {
  return enterOutcome(io_uring_submit_and_wait(&ring_, wait));
}

bool IoUring::completionsPending() const {
  return (IO_URING_READ_ONCE(*ring_.sq.kflags) & (IORING_SQ_CQ_OVERFLOW | IORING_SQ_TASKRUN)) != 0;
}

// Copies the ready completion entries and hands their slots back to the
// kernel with one store of the head index.
uint32_t IoUring::copyReady(std::span<io_uring_cqe> batch) {
  uint32_t ready = io_uring_cq_ready(&ring_);
  uint32_t count = ready < batch.size() ? ready : static_cast<uint32_t>(batch.size());
  uint32_t head = *ring_.cq.khead;
  for (uint32_t i = 0; i < count; i++) {
    batch[i] = ring_.cq.cqes[(head + i) & ring_.cq.ring_mask];
  }
  io_uring_cq_advance(&ring_, count);
  return count;
}

Outcome<uint32_t> IoUring::copy_cqes(std::span<io_uring_cqe> batch, uint32_t wait) {
  uint32_t count = copyReady(batch);
  if (count > 0) return count;
  if (wait == 0 && !completionsPending()) return 0u;
  int rc = io_uring_enter(ring_.ring_fd, 0, wait, IORING_ENTER_GETEVENTS, nullptr);
  if (rc < 0) return raise(ringEnterError(-rc));
  return copyReady(batch);
}

void IoUring::deinit() {
  invariant(open_, "a ring was torn down twice");
  io_uring_queue_exit(&ring_);
  open_ = false;
}

}  // namespace morvane
