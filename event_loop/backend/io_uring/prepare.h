// Preparation of one io_uring submission entry from a completion.
//
// The entry is written whole: the opcode and the fields the operation
// needs (fd, addr, len, off and the per-operation flags word), the
// completion's address as user data, and 0 in every other field, so
// nothing of an earlier use of the slot reaches the kernel.
//
//   op            opcode          fd       addr                len        off
//   accept        ACCEPT          socket   &op.accept.addr     0          &op.accept.addr_size
//   close         CLOSE           fd       0                   0          0
//   connect       CONNECT         socket   &op.connect.addr    0          16 (IPv4 length)
//   poll          POLL_ADD        fd       0                   0          0
//   read / pread  READ            fd       buffer              length     all ones / offset
//   recv          RECV            fd       buffer              length     0
//   send          SEND            fd       buffer              length     0
//   sendmsg       SENDMSG         fd       msghdr              1          0
//   recvmsg       RECVMSG         fd       msghdr              1          0
//   shutdown      SHUTDOWN        socket   0                   how        0
//   write/pwrite  WRITE           fd       buffer              length     all ones / offset
//   timer         TIMEOUT         -1       &op.timer.next      1          0   (absolute)
//   timer_remove  TIMEOUT_REMOVE  -1       the timer's completion  0      0
//   cancel        ASYNC_CANCEL    -1       the target completion   0      0
//
// The entry points into the completion (accept address, timer deadline,
// array buffers) or into the caller's memory (slices, message headers);
// both stay valid while the completion is active.
#pragma once

#include <liburing.h>

#include "event_loop/backend/io_uring/completion.h"

namespace morvane {

// Writes the entry for `c.op` (not `noop`) with `c`'s address as user
// data.  Faults of the caller abort: a `sendmsg` with a buffer, a write
// buffer array longer than 32 bytes, a buffer longer than 4294967295 bytes.
void prepareEntry(io_uring_sqe* sqe, Completion& c);

// Writes an io_uring no-operation entry with user data 0: the slot taken
// for a `noop` completion, whose completion entry the loop skips.
void prepareNop(io_uring_sqe* sqe);

}  // namespace morvane
