// The preparation of submission entries: one table row per operation
// kind, every other field of the entry zero, and the faults of the caller.
#include <gtest/gtest.h>
#include <liburing.h>

#include <cstring>
#include <string>

#include "event_loop/backend/io_uring/completion.h"
#include "event_loop/backend/io_uring/prepare.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using T = OperationType;

// One row of the expected-entry table: the fields prepareEntry is expected to write for an
// operation kind. Every other byte of the entry must be zero.
struct Expected {
  uint8_t opcode;
  int32_t fd;
  uint64_t addr;
  uint32_t len;
  uint64_t off;
  // Expected in the entry's rw_flags field, the per-operation flags word shared by kinds such as
  // accept, poll and timeout.
  uint32_t opFlags;  // the per-operation flags word
};

// Entry fields that carry pointers (addr, off, user_data) are 64-bit integers, so expected
// pointers are compared as their address values.
uint64_t addressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Prepares `c` into a slot full of old garbage and compares it with an
// entry that is zero except for the expected fields.
void expectPrepared(Completion& c, const Expected& e) {
  SCOPED_TRACE(std::string(tagName(c.op.type)));
  io_uring_sqe sqe;
  // A nonzero fill means any field prepareEntry leaves unwritten shows up as garbage in the final
  // memcmp instead of passing as zero.
  std::memset(&sqe, 0xA5, sizeof(sqe));
  prepareEntry(&sqe, c);
  io_uring_sqe want;
  std::memset(&want, 0, sizeof(want));
  want.opcode = e.opcode;
  want.fd = e.fd;
  want.addr = e.addr;
  want.len = e.len;
  want.off = e.off;
  want.rw_flags = static_cast<int>(e.opFlags);
  // Every prepared entry is expected to carry its own completion's address as user data.
  want.user_data = addressOf(&c);
  EXPECT_EQ(sqe.opcode, want.opcode);
  EXPECT_EQ(sqe.fd, want.fd);
  EXPECT_EQ(sqe.addr, want.addr);
  EXPECT_EQ(sqe.len, want.len);
  EXPECT_EQ(sqe.off, want.off);
  EXPECT_EQ(sqe.rw_flags, want.rw_flags);
  EXPECT_EQ(sqe.user_data, want.user_data);
  // This whole-struct comparison also covers union members and padding that the field checks above
  // do not name.
  EXPECT_EQ(std::memcmp(&sqe, &want, sizeof(sqe)), 0) << "a field outside the table is not 0";
}

TEST(PrepareEntry, EveryKindWritesItsTableRowAndZeroesTheRest) {
  // read and write have no position, so their offset is expected to be all ones; pread and pwrite
  // put their position there instead, e.g. 4096 and 77.
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  char target[8];
  const char source[] = "payload";
  msghdr header{};
  Completion other;
  Completion c;

  c.op.type = T::accept;
  c.op.accept = {5, {}, 16, SOCK_CLOEXEC};
  // accept points addr at the operation's own address field and off at its size field. Its accept
  // flags travel in the flags word.
  expectPrepared(c, {IORING_OP_ACCEPT, 5, addressOf(&c.op.accept.addr), 0,
                     addressOf(&c.op.accept.addr_size), SOCK_CLOEXEC});
  c.op.type = T::close;
  c.op.close = {6};
  expectPrepared(c, {IORING_OP_CLOSE, 6, 0, 0, 0, 0});
  c.op.type = T::connect;
  c.op.connect = {7, Address::initIp4(test_support::kLoopback, 80)};
  // connect gives the address length in off, 16 for this IPv4 address, and leaves len zero.
  expectPrepared(c, {IORING_OP_CONNECT, 7, addressOf(&c.op.connect.addr), 0, 16, 0});
  c.op.type = T::poll;
  c.op.poll = {8, 0x4};
  expectPrepared(c, {IORING_OP_POLL_ADD, 8, 0, 0, 0, 0x4});
  c.op.type = T::read;
  c.op.read = {9, ReadBuffer::slice(target)};
  expectPrepared(c, {IORING_OP_READ, 9, addressOf(target), 8, kAllOnes, 0});
  c.op.type = T::pread;
  c.op.pread = {9, ReadBuffer::array(), 4096};
  // An array read buffer lends its inline storage: the address is the completion's own array and
  // the length is its full capacity, 32.
  expectPrepared(c, {IORING_OP_READ, 9, addressOf(c.op.pread.buffer.as.array), 32, 4096, 0});
  c.op.type = T::recv;
  c.op.recv = {10, ReadBuffer::array()};
  expectPrepared(c, {IORING_OP_RECV, 10, addressOf(c.op.recv.buffer.as.array), 32, 0, 0});
  c.op.type = T::send;
  c.op.send = {11, WriteBuffer::slice(source)};
  expectPrepared(c, {IORING_OP_SEND, 11, addressOf(source), 7, 0, 0});
  // An array write buffer sends only its recorded length, 5 for "12345", not the 32-byte capacity.
  c.op.send = {11, WriteBuffer::array("12345")};
  expectPrepared(c, {IORING_OP_SEND, 11, addressOf(c.op.send.buffer.as.array.array), 5, 0, 0});
  c.op.type = T::sendmsg;
  c.op.sendmsg = {12, &header, std::nullopt, {}};
  // For both message kinds, len is 1 whatever the header holds.
  expectPrepared(c, {IORING_OP_SENDMSG, 12, addressOf(&header), 1, 0, 0});
  c.op.type = T::recvmsg;
  c.op.recvmsg = {13, &header};
  expectPrepared(c, {IORING_OP_RECVMSG, 13, addressOf(&header), 1, 0, 0});
  c.op.type = T::shutdown;
  c.op.shutdown = {14, ShutdownHow::send};
  // The shutdown direction goes in len; ShutdownHow::send maps to 1, the value of SHUT_WR.
  expectPrepared(c, {IORING_OP_SHUTDOWN, 14, 0, 1, 0, 0});
  c.op.type = T::pwrite;
  c.op.pwrite = {15, WriteBuffer::slice(source), 77};
  expectPrepared(c, {IORING_OP_WRITE, 15, addressOf(source), 7, 77, 0});
  c.op.type = T::write;
  c.op.write = {16, WriteBuffer::slice(source)};
  expectPrepared(c, {IORING_OP_WRITE, 16, addressOf(source), 7, kAllOnes, 0});
  c.op.type = T::timer;
  c.op.timer = {{1, 2}, std::nullopt};
  // A timer has no descriptor (-1). It points at its next expiry as one timespec (len 1), with an
  // absolute deadline.
  expectPrepared(c, {IORING_OP_TIMEOUT, -1, addressOf(&c.op.timer.next), 1, 0,
                     IORING_TIMEOUT_ABS});
  c.op.type = T::timer_remove;
  c.op.timer_remove = {&other};
  // timer_remove and cancel name their target by the target's address. That is the same value the
  // target's own entry carries as user data.
  expectPrepared(c, {IORING_OP_TIMEOUT_REMOVE, -1, addressOf(&other), 0, 0, 0});
  c.op.type = T::cancel;
  c.op.cancel = {&other};
  expectPrepared(c, {IORING_OP_ASYNC_CANCEL, -1, addressOf(&other), 0, 0, 0});
}

TEST(PrepareEntry, NoopSlotIsANopWithUserDataZero) {
  io_uring_sqe sqe;
  std::memset(&sqe, 0xA5, sizeof(sqe));
  // The no-operation entry has user data zero, which no completion's address can equal.
  prepareNop(&sqe);
  io_uring_sqe want;
  std::memset(&want, 0, sizeof(want));
  want.opcode = IORING_OP_NOP;
  EXPECT_EQ(std::memcmp(&sqe, &want, sizeof(sqe)), 0);
}

TEST(PrepareEntryDeathTest, FaultsOfTheCallerAbort) {
  io_uring_sqe sqe;
  Completion c;
  msghdr header{};
  c.op.type = T::sendmsg;
  c.op.sendmsg = {3, &header, WriteBuffer::slice("x"), {}};
  EXPECT_DEATH(prepareEntry(&sqe, c), "TODO: sendmsg with buffer");

  c.op.type = T::send;
  c.op.send = {3, WriteBuffer::array("")};
  // 33 is one more than an array's 32-byte capacity.
  c.op.send.buffer.as.array.len = 33;
  EXPECT_DEATH(prepareEntry(&sqe, c), "a write buffer array sends at most 32 bytes");

  // Never dereferenced: the length is refused before anything is read.
  c.op.send = {3, WriteBuffer::slice(Bytes(reinterpret_cast<const char*>(&sqe), 1))};
  // 2^32 does not fit the entry's 32-bit len field, so truncation would silently send 0 bytes.
  c.op.send.buffer.as.slice.len = uint64_t{1} << 32;
  EXPECT_DEATH(prepareEntry(&sqe, c), "longer than an entry's 32-bit length field");
}

}  // namespace
}  // namespace morvane
