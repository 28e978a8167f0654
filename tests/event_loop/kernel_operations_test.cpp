// Every kind of operation the loop prepares, entered into a real kernel
// and delivered back through the loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "event_loop/backend/io_uring/loop.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using test_support::arm;
using test_support::Delivery;
using T = OperationType;

class KernelOperations : public test_support::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    // A receive on pair_[1] that nothing ends waits ten seconds at most.
    deadline_.emplace(pair_[0], std::chrono::seconds(10));
  }
  void TearDown() override {
    deadline_.reset();
    ::close(pair_[0]);
    ::close(pair_[1]);
    LoopTest::TearDown();
  }

  // Adds `op` on `c`, runs until nothing is pending and gives what its
  // callback saw.
  Delivery runOne(Completion& c, const Operation& op) {
    Delivery d;
    arm(c, op, d);
    loop().add(&c);
    Outcome<void> run = loop().run(RunMode::until_done);
    EXPECT_TRUE(run.has_value()) << errorName(run.error());
    EXPECT_EQ(d.calls, 1) << tagName(op.type);
    EXPECT_EQ(d.result.type, op.type);
    return d;
  }

  int pair_[2];
  std::optional<test_support::EndStreamAfter> deadline_;
  Completion c_;
};

TEST_F(KernelOperations, StreamReadsAndWrites) {
  Operation op;
  op.type = T::send;
  op.send = {pair_[0], WriteBuffer::slice("hi")};
  EXPECT_EQ(runOne(c_, op).result.send().value(), 2u);
  char target[8] = {};
  op.type = T::recv;
  op.recv = {pair_[1], ReadBuffer::slice(target)};
  EXPECT_EQ(runOne(c_, op).result.recv().value(), 2u);
  EXPECT_EQ(std::string(target, 2), "hi");

  // A write buffer array sends exactly its first `len` bytes.
  op.type = T::write;
  op.write = {pair_[0], WriteBuffer::array("xyz12")};
  op.write.buffer.as.array.len = 3;
  EXPECT_EQ(runOne(c_, op).result.write().value(), 3u);
  // A read array takes the bytes into the completion itself.
  op.type = T::read;
  op.read = {pair_[1], ReadBuffer::array()};
  EXPECT_EQ(runOne(c_, op).result.read().value(), 3u);
  EXPECT_EQ(std::string(c_.op.read.buffer.as.array, 3), "xyz");
}

TEST_F(KernelOperations, MessagesAndPositionedIo) {
  char text[] = "msg";
  iovec out{text, 3};
  msghdr header{};
  header.msg_iov = &out;
  header.msg_iovlen = 1;
  Operation op;
  op.type = T::sendmsg;
  op.sendmsg = {pair_[0], &header, std::nullopt, {}};
  EXPECT_EQ(runOne(c_, op).result.sendmsg().value(), 3u);
  char got[8] = {};
  iovec in{got, sizeof(got)};
  msghdr inHeader{};
  inHeader.msg_iov = &in;
  inHeader.msg_iovlen = 1;
  op.type = T::recvmsg;
  op.recvmsg = {pair_[1], &inHeader};
  EXPECT_EQ(runOne(c_, op).result.recvmsg().value(), 3u);
  EXPECT_EQ(std::string(got, 3), "msg");

  FILE* file = std::tmpfile();
  int fd = ::fileno(file);
  op.type = T::pwrite;
  op.pwrite = {fd, WriteBuffer::slice("abcdef"), 2};
  EXPECT_EQ(runOne(c_, op).result.pwrite().value(), 6u);
  char part[4];
  op.type = T::pread;
  op.pread = {fd, ReadBuffer::slice(part), 4};
  EXPECT_EQ(runOne(c_, op).result.pread().value(), 4u);
  EXPECT_EQ(std::string(part, 4), "cdef");
  std::fclose(file);
}

TEST_F(KernelOperations, PollShutdownAndClose) {
  Operation op;
  op.type = T::poll;
  op.poll = {pair_[0], POLLOUT};
  EXPECT_TRUE(runOne(c_, op).result.poll().has_value());

  op.type = T::shutdown;
  op.shutdown = {pair_[0], ShutdownHow::send};
  EXPECT_TRUE(runOne(c_, op).result.shutdown().has_value());
  char target[4];
  op.type = T::recv;
  op.recv = {pair_[1], ReadBuffer::slice(target)};
  EXPECT_EQ(runOne(c_, op).result.recv().error(), Error::EOF_);

  int spare = ::dup(pair_[1]);
  op.type = T::close;
  op.close = {spare};
  EXPECT_TRUE(runOne(c_, op).result.close().has_value());
  EXPECT_EQ(::fcntl(spare, F_GETFD), -1);
}

TEST_F(KernelOperations, TimersAndCancellation) {
  Operation op;
  op.type = T::timer;
  op.timer = {test_support::monotonicIn(2'000'000), std::nullopt};
  EXPECT_EQ(runOne(c_, op).result.timer().value(), TimerTrigger::expiration);

  // A pending reset restarts the timer once; one callback follows.
  op.timer = {test_support::monotonicIn(1'000'000), test_support::monotonicIn(3'000'000)};
  Delivery d = runOne(c_, op);
  EXPECT_EQ(d.result.timer().value(), TimerTrigger::expiration);
  EXPECT_FALSE(c_.op.timer.reset.has_value());

  // Removing a far timer ends it with `cancel`.
  Delivery timerSeen;
  Completion timer;
  op.timer = {test_support::monotonicIn(10'000'000'000), std::nullopt};
  arm(timer, op, timerSeen);
  loop().add(&timer);
  Operation remove;
  remove.type = T::timer_remove;
  remove.timer_remove = {&timer};
  EXPECT_TRUE(runOne(c_, remove).result.timer_remove().has_value());
  EXPECT_EQ(timerSeen.result.timer().value(), TimerTrigger::cancel);

  // Cancelling a pending receive ends it with Canceled.
  char target[4];
  Delivery recvSeen;
  Completion recv;
  Operation r;
  r.type = T::recv;
  r.recv = {pair_[1], ReadBuffer::slice(target)};
  arm(recv, r, recvSeen);
  loop().add(&recv);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  Operation cancel;
  cancel.type = T::cancel;
  cancel.cancel = {&recv};
  EXPECT_TRUE(runOne(c_, cancel).result.cancel().has_value());
  EXPECT_EQ(recvSeen.result.recv().error(), Error::Canceled);
}

// A receive finished by the kernel after it was entered (the data came
// later) must reach its callback through passes that never wait: the
// loop has to collect work that the kernel deferred to the ring's owner.
TEST_F(KernelOperations, LateDataReachesNoWaitPasses) {
  char target[4] = {};
  Delivery seen;
  Completion recv;
  Operation r;
  r.type = T::recv;
  r.recv = {pair_[1], ReadBuffer::slice(target)};
  arm(recv, r, seen);
  loop().add(&recv);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  ASSERT_EQ(seen.calls, 0);
  ASSERT_EQ(::write(pair_[0], "late", 4), 4);
  for (int pass = 0; pass < 2000 && seen.calls == 0; pass++) {
    ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
    if (seen.calls == 0) ::usleep(500);
  }
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.result.recv().value(), 4u);
  EXPECT_EQ(std::string(target, 4), "late");
}

TEST_F(KernelOperations, Connect) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Address any = Address::initIp4(test_support::kLoopback, 0);
  ASSERT_EQ(::bind(listener, any.any(), any.socklen()), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  uint16_t port = test_support::boundPort(listener);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Operation op;
  op.type = T::connect;
  op.connect = {client, Address::initIp4(test_support::kLoopback, port)};
  EXPECT_TRUE(runOne(c_, op).result.connect().has_value());
  ::close(client);
  ::close(listener);

  // A port held by a socket that is bound but never listens: nothing run
  // beside this test can take it, and a connect to it is refused.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(held, any.any(), any.socklen()), 0);
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  op.connect = {client, Address::initIp4(test_support::kLoopback, test_support::boundPort(held))};
  EXPECT_EQ(runOne(c_, op).result.connect().error(), Error::ConnectionRefused);
  ::close(client);
  ::close(held);
}

}  // namespace
}  // namespace morvane
