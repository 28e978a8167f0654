// The one operation that a completion carries.
//
// `Operation` is a tagged union over `OperationType`: the tag `type` and
// one payload per kind, each holding the parameters of one kernel
// operation.  The payload lives inside the completion, so the loop needs
// no memory of its own: the kernel writes an accept's peer address into
// `accept.addr`/`accept.addr_size`, reads a timer's deadline from
// `timer.next`, and reads or writes an `array` buffer in place.  Slices
// and message headers point into the caller's memory, which the caller
// keeps valid while the completion is active.
//
//   [ type u8 | pad | payload of the kind `type` names (union) ]
//
// The default value is `noop` with its payload left unset.  Writing an
// operation means setting `type` and assigning the payload of that kind.
#pragma once

#include <linux/time_types.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "event_loop/backend/io_uring/read_buffer.h"
#include "event_loop/backend/io_uring/write_buffer.h"
#include "event_loop/loop/address.h"

namespace morvane {

struct Completion;

// The tag of `Operation` and of `Result` (a 5-bit value).
enum class OperationType : uint8_t {
  noop = 0,
  accept = 1,
  close = 2,
  connect = 3,
  poll = 4,
  read = 5,
  pread = 6,
  recv = 7,
  send = 8,
  sendmsg = 9,
  recvmsg = 10,
  shutdown = 11,
  pwrite = 12,
  write = 13,
  timer = 14,
  timer_remove = 15,
  cancel = 16,
};
inline constexpr int kOperationTypeCount = 17;

// Which directions a shutdown closes.
enum class ShutdownHow : uint8_t { recv = 0, send = 1, both = 2 };

Bytes tagName(OperationType type);
Bytes tagName(ShutdownHow how);

struct Operation {
  struct Noop {};
  struct Accept {
    int32_t socket;
    sockaddr addr;       // the peer's address, written by the kernel
    uint32_t addr_size;  // the size of `addr` (16) on entry, written by the kernel
    uint32_t flags;      // flags of the new socket (SOCK_CLOEXEC, ...)
  };
  struct Close {
    int32_t fd;
  };
  struct Connect {
    int32_t socket;
    Address addr;
  };
  struct Poll {
    int32_t fd;
    uint32_t events;
  };
  struct Read {
    int32_t fd;
    ReadBuffer buffer;
  };
  struct Pread {
    int32_t fd;
    ReadBuffer buffer;
    uint64_t offset;
  };
  struct Recv {
    int32_t fd;
    ReadBuffer buffer;
  };
  struct Send {
    int32_t fd;
    WriteBuffer buffer;
  };
  struct Sendmsg {
    int32_t fd;
    const ::msghdr* msghdr;
    std::optional<WriteBuffer> buffer;  // unsupported by the loop when present
    ::iovec iov;                        // not read by the loop
  };
  struct Recvmsg {
    int32_t fd;
    ::msghdr* msghdr;
  };
  struct Shutdown {
    int32_t socket;
    ShutdownHow how;
  };
  struct Pwrite {
    int32_t fd;
    WriteBuffer buffer;
    uint64_t offset;
  };
  struct Write {
    int32_t fd;
    WriteBuffer buffer;
  };
  struct Timer {
    __kernel_timespec next;                  // absolute monotonic deadline
    std::optional<__kernel_timespec> reset;  // the next deadline, when present
  };
  struct TimerRemove {
    Completion* timer;  // the completion of the timer to remove
  };
  struct Cancel {
    Completion* c;  // the completion whose operation is cancelled
  };

  // The default operation: `noop`, its payload left unset.
  Operation() : noop() {}

  OperationType type = OperationType::noop;
  union {
    Noop noop;
    Accept accept;
    Close close;
    Connect connect;
    Poll poll;
    Read read;
    Pread pread;
    Recv recv;
    Send send;
    Sendmsg sendmsg;
    Recvmsg recvmsg;
    Shutdown shutdown;
    Pwrite pwrite;
    Write write;
    Timer timer;
    TimerRemove timer_remove;
    Cancel cancel;
  };
};

}  // namespace morvane
