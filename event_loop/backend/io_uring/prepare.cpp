/*
 * Turns a completion's operation into one io_uring submission entry. prepareOp dispatches on the
 * operation's tag: reads and writes go through fillRead and fillWrite, and the remaining socket
 * and timer kinds go through two narrower switches. Every path ends in fill, which zeroes the
 * entry and then sets its common fields. prepareEntry then stores the completion's address as user
 * data, which the loop turns back into the completion when its completion entry arrives. Several
 * fields point into the completion's own payload, so the completion must stay in place while
 * active.
 */
#include "event_loop/backend/io_uring/prepare.h"

#include <cstdint>
#include <cstring>

#include "base/invariant.h"

namespace morvane {

namespace {

// An offset of all ones (-1 as a signed 64-bit value) asks io_uring to use and advance the
// descriptor's current file position instead of reading or writing at a fixed offset.
constexpr uint64_t kCurrentPosition = ~uint64_t{0};

// The common fields; everything else in the entry is zeroed first.
void fill(io_uring_sqe* sqe, uint8_t opcode, int32_t fd, const void* addr, uint32_t len,
          uint64_t off) {
  // Zeroing first clears flags and per-operation words left by an earlier use of the slot, so
  // fields a kind never sets reach the kernel as 0.
  std::memset(sqe, 0, sizeof(*sqe));
  sqe->opcode = opcode;
  sqe->fd = fd;
  sqe->addr = reinterpret_cast<uintptr_t>(addr);
  sqe->len = len;
  sqe->off = off;
}

// Narrows a span's size_t length to the entry's 32-bit len; for example, 4294967296 bytes aborts
// here instead of wrapping to 0.
uint32_t entryLength(size_t len) {
  invariant(len <= UINT32_MAX, "a buffer is longer than an entry's 32-bit length field");
  return static_cast<uint32_t>(len);
}

void fillRead(io_uring_sqe* sqe, uint8_t opcode, int32_t fd, ReadBuffer& buffer, uint64_t off) {
  // For an array buffer this span lies inside the completion's operation, since the buffer is
  // taken by reference, so the kernel writes straight into the completion.
  std::span<char> target = buffer.bytes();
  fill(sqe, opcode, fd, target.data(), entryLength(target.size()), off);
}

void fillWrite(io_uring_sqe* sqe, uint8_t opcode, int32_t fd, const WriteBuffer& buffer,
               uint64_t off) {
  Bytes source = buffer.bytes();
  fill(sqe, opcode, fd, source.data(), entryLength(source.size()), off);
}

void prepareSocketOp(io_uring_sqe* sqe, Operation& op) {
  switch (op.type) {
    case OperationType::accept:
      // Accept puts the peer sockaddr in addr and a pointer to addr_size in off; the kernel reads
      // addr_size as the buffer's size and overwrites it with the address length.
      fill(sqe, IORING_OP_ACCEPT, op.accept.socket, &op.accept.addr, 0,
           reinterpret_cast<uintptr_t>(&op.accept.addr_size));
      sqe->accept_flags = op.accept.flags;
      return;
    case OperationType::connect:
      // Connect carries the address length in off, not in len.
      fill(sqe, IORING_OP_CONNECT, op.connect.socket, &op.connect.addr.in, 0,
           op.connect.addr.socklen());
      return;
    case OperationType::sendmsg:
      invariant(!op.sendmsg.buffer.has_value(), "TODO: sendmsg with buffer");
      fill(sqe, IORING_OP_SENDMSG, op.sendmsg.fd, op.sendmsg.msghdr, 1, 0);
      return;
    case OperationType::recvmsg:
      fill(sqe, IORING_OP_RECVMSG, op.recvmsg.fd, op.recvmsg.msghdr, 1, 0);
      return;
    case OperationType::shutdown:
      // Shutdown passes its direction in len; the enum's 0, 1 and 2 match SHUT_RD, SHUT_WR and
      // SHUT_RDWR.
      fill(sqe, IORING_OP_SHUTDOWN, op.shutdown.socket, nullptr,
           static_cast<uint32_t>(op.shutdown.how), 0);
      return;
    default: invariantFailed("not a socket operation", std::source_location::current());
  }
}

void prepareTimerOp(io_uring_sqe* sqe, Operation& op) {
  switch (op.type) {
    case OperationType::timer:
      // The kernel reads the deadline from op.timer.next inside the completion, as an absolute
      // time because of IORING_TIMEOUT_ABS.
      fill(sqe, IORING_OP_TIMEOUT, -1, &op.timer.next, 1, 0);
      sqe->timeout_flags = IORING_TIMEOUT_ABS;
      return;
    case OperationType::timer_remove:
      // Removal and cancellation name their target by its completion's address, the same value
      // prepareEntry stored as that completion's user data.
      fill(sqe, IORING_OP_TIMEOUT_REMOVE, -1, op.timer_remove.timer, 0, 0);
      return;
    case OperationType::cancel:
      fill(sqe, IORING_OP_ASYNC_CANCEL, -1, op.cancel.c, 0, 0);
      return;
    default: invariantFailed("not a timer operation", std::source_location::current());
  }
}

void prepareOp(io_uring_sqe* sqe, Operation& op) {
  using T = OperationType;
  switch (op.type) {
    // The loop gives a noop's slot to prepareNop and never reaches this case.
    case T::noop: invariantFailed("a noop has no entry", std::source_location::current());
    case T::close: return fill(sqe, IORING_OP_CLOSE, op.close.fd, nullptr, 0, 0);
    case T::poll:
      fill(sqe, IORING_OP_POLL_ADD, op.poll.fd, nullptr, 0, 0);
      sqe->poll32_events = op.poll.events;
      return;
    case T::read:
      return fillRead(sqe, IORING_OP_READ, op.read.fd, op.read.buffer, kCurrentPosition);
    case T::pread:
      return fillRead(sqe, IORING_OP_READ, op.pread.fd, op.pread.buffer, op.pread.offset);
    case T::recv: return fillRead(sqe, IORING_OP_RECV, op.recv.fd, op.recv.buffer, 0);
    case T::send: return fillWrite(sqe, IORING_OP_SEND, op.send.fd, op.send.buffer, 0);
    case T::write:
      return fillWrite(sqe, IORING_OP_WRITE, op.write.fd, op.write.buffer, kCurrentPosition);
    case T::pwrite:
      return fillWrite(sqe, IORING_OP_WRITE, op.pwrite.fd, op.pwrite.buffer, op.pwrite.offset);
    case T::accept:
    case T::connect:
    case T::sendmsg:
    case T::recvmsg:
    case T::shutdown: return prepareSocketOp(sqe, op);
    case T::timer:
    case T::timer_remove:
    case T::cancel: return prepareTimerOp(sqe, op);
  }
  invariantFailed("an operation of no known kind", std::source_location::current());
}

}  // namespace

void prepareEntry(io_uring_sqe* sqe, Completion& c) {
  prepareOp(sqe, c.op);
  // Set after prepareOp because fill zeroes the whole entry, user data included.
  sqe->user_data = reinterpret_cast<uintptr_t>(&c);
}

// User data 0 is the value the loop's delivery skips, so no callback runs for this entry.
void prepareNop(io_uring_sqe* sqe) { fill(sqe, IORING_OP_NOP, 0, nullptr, 0, 0); }

}  // namespace morvane
