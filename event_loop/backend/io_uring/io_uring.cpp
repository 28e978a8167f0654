#include "event_loop/backend/io_uring/io_uring.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/descriptor.h"
#include "base/invariant.h"
#include "base/log.h"

namespace morvane {

Error ringSetupError(int err) {
  switch (err) {
    case EFAULT: return Error::ParamsOutsideAccessibleAddressSpace;
    case EINVAL: return Error::ArgumentsInvalid;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM: return Error::SystemResources;
    case EPERM: return Error::PermissionDenied;
    case ENOSYS: return Error::SystemOutdated;
    default: return unexpectedErrno(err);
  }
}

Error ringMappingError(int err) {
  switch (err) {
    case EACCES:
    case ETXTBSY: return Error::AccessDenied;
    case EPERM: return Error::PermissionDenied;
    case EAGAIN: return Error::LockedMemoryLimitExceeded;
    case ENODEV: return Error::MemoryMappingNotSupported;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENOMEM: return Error::OutOfMemory;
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

// The io_uring_setup system call: the ring's descriptor, or a negated
// error number.  A kernel without deferred completion work refuses its
// flags with EINVAL; the plain ring behaves the same, only with less
// batching.
int setUpRing(uint32_t entries, io_uring_params& params) {
  std::memset(&params, 0, sizeof(params));
  params.flags = IoUring::kDeferredCompletionFlags;
  int fd = io_uring_setup(entries, &params);
  if (fd != -EINVAL) return fd;
  std::memset(&params, 0, sizeof(params));
  return io_uring_setup(entries, &params);
}

}  // namespace

// The set-up and the mapping are two steps here (rather than the
// library's one call that does both) so that each failure keeps the name
// of the step that failed: ENOMEM from the kernel's set-up is
// SystemResources, from the mapping OutOfMemory.
Outcome<IoUring> IoUring::init(uint32_t entries) {
  if (entries == 0) return raise(Error::EntriesZero);
  if ((entries & (entries - 1)) != 0) return raise(Error::EntriesNotPowerOfTwo);
  io_uring_params params;
  int fd = setUpRing(entries, params);
  if (fd < 0) return raise(ringSetupError(-fd));
  // Closed on the failures below; the ring owns it once it is mapped.
  OwnedDescriptor descriptor(fd);
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    // The loop relies on the queues sharing one mapping; older kernels lack it.
    return raise(Error::SystemOutdated);
  }
  IoUring ring;
  int rc = io_uring_queue_mmap(fd, &params, &ring.ring_);
  if (rc < 0) return raise(ringMappingError(-rc));
  descriptor.release();
  // What the library's combined set-up also does: each submission queue
  // slot names the entry of the same index (the library relies on it when
  // it submits), and the flags, descriptor and features are recorded.
  for (uint32_t i = 0; i < ring.ring_.sq.ring_entries; i++) ring.ring_.sq.array[i] = i;
  ring.ring_.flags = params.flags;
  ring.ring_.ring_fd = ring.ring_.enter_ring_fd = fd;
  ring.ring_.features = params.features;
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
