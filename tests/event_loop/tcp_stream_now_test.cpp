// The TCP stream's calls that act at once, outside the ring, on a real
// loopback connection: no-delay, the shutdown of both directions, and the
// close of a socket no completion refers to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>

#include "event_loop/watcher/tcp.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using test_support::kLoopback;

// Both ends of one loopback connection: `server` as accepted, `client` as
// connected (its reads give up after five seconds).  The destructor
// closes what the test left open.
struct Connected {
  int listening = -1;
  int client = -1;
  TCPStream server;

  Connected() {
    Address addr = Address::initIp4(kLoopback, 0);
    Outcome<TCPStream> stream = TCPStream::init(addr);
    EXPECT_TRUE(stream.has_value());
    if (!stream) return;
    listening = stream->fd;
    EXPECT_TRUE(stream->bind(addr).has_value());
    EXPECT_TRUE(stream->listen(1).has_value());
    EXPECT_TRUE(test_support::giveUpReadsAfterSeconds(listening));  // the accept below
    client = test_support::connectClient(test_support::boundPort(listening));
    server = TCPStream::initFd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  }
  ~Connected() {
    for (int fd : {listening, client, server.fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const { return client >= 0 && server.fd >= 0; }
};

int noDelay(int fd) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  return value;
}

TEST(TCPStreamNow, SetNoDelayTurnsTheOptionOn) {
  Connected c;
  ASSERT_TRUE(c.ready());
  ASSERT_EQ(noDelay(c.server.fd), 0) << "an accepted socket starts without it";
  c.server.setNoDelay();
  EXPECT_NE(noDelay(c.server.fd), 0);
  EXPECT_EQ(noDelay(c.client), 0) << "only the stream it was called on";
}

// What the callback of a send or a receive saw.
struct Seen {
  std::optional<Outcome<size_t>> result;
};

CallbackAction sendCallback(Seen* seen, Loop*, Completion*, TCPStream, WriteBuffer,
                            Outcome<size_t> result) {
  seen->result = result;
  return CallbackAction::disarm;
}

CallbackAction receiveCallback(Seen* seen, Loop*, Completion*, TCPStream, ReadBuffer,
                               Outcome<size_t> result) {
  seen->result = result;
  return CallbackAction::disarm;
}

// The send that fails with BrokenPipe would also raise SIGPIPE, which the
// server ignores process-wide; the test ignores it while it runs.
class TCPStreamNowOnTheRing : public test_support::LoopTest {
 protected:
  void SetUp() override {
    previousPipeHandler_ = ::signal(SIGPIPE, SIG_IGN);
    LoopTest::SetUp();
  }
  void TearDown() override {
    LoopTest::TearDown();
    ::signal(SIGPIPE, previousPipeHandler_);
  }
  // Shuts `stream` down and runs one pass of the loop, with a timer on
  // `guard` that ends the pass after 2 s should the operation waiting on
  // the stream not complete.
  void shutDownAndRunOnePass(TCPStream stream, Completion& guard) {
    guard.op.type = OperationType::timer;
    guard.op.timer = {test_support::monotonicIn(2'000'000'000), std::nullopt};
    loop().add(&guard);
    stream.shutdownNow();
    ASSERT_TRUE(loop().run(RunMode::once).has_value());
  }

  sighandler_t previousPipeHandler_ = SIG_DFL;
};

// The case it exists for: a send that waits on a peer that never reads
// completes once the stream is shut down, so that its completion is free
// again; the peer sees the end of the stream after what it had been sent.
TEST_F(TCPStreamNowOnTheRing, ShutdownNowEndsASendWaitingOnThePeer) {
  Connected c;
  ASSERT_TRUE(c.ready());
  // Fill the connection until a send would have to wait for the peer.
  std::vector<char> chunk(64 * 1024, 'x');
  size_t queued = 0;
  for (;;) {
    ssize_t n = ::send(c.server.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      break;
    }
    queued += static_cast<size_t>(n);
  }
  Seen seen;
  Completion send;
  c.server.write<Seen, sendCallback>(&loop(), &send, WriteBuffer::slice(Bytes("late", 4)),
                                         &seen);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  ASSERT_FALSE(seen.result.has_value()) << "the send did not wait on the full connection";

  Completion guard;
  shutDownAndRunOnePass(c.server, guard);
  ASSERT_TRUE(seen.result.has_value()) << "the send still waits after the shutdown";
  ASSERT_FALSE(seen.result->has_value());
  EXPECT_EQ(seen.result->error(), Error::BrokenPipe);

  // The peer reads every byte queued before the shutdown, then the end.
  std::vector<char> sink(chunk.size());
  size_t read = 0;
  ssize_t n;
  while ((n = ::read(c.client, sink.data(), sink.size())) > 0) read += static_cast<size_t>(n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read, queued);
  // The descriptor itself stays open: only a close releases it.
  EXPECT_NE(::fcntl(c.server.fd, F_GETFD), -1);
}

// The other direction: a receive that waits on a peer that sends nothing
// completes too once the stream is shut down, with the end of the stream,
// so that a connection given up while its receive is armed can close.
TEST_F(TCPStreamNowOnTheRing, ShutdownNowEndsAReceiveWaitingOnThePeer) {
  Connected c;
  ASSERT_TRUE(c.ready());
  char target[16];
  Seen seen;
  Completion receive;
  c.server.read<Seen, receiveCallback>(&loop(), &receive, ReadBuffer::slice(target),
                                              &seen);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  ASSERT_FALSE(seen.result.has_value()) << "the receive did not wait on the silent peer";

  Completion guard;
  shutDownAndRunOnePass(c.server, guard);
  ASSERT_TRUE(seen.result.has_value()) << "the receive still waits after the shutdown";
  ASSERT_FALSE(seen.result->has_value());
  EXPECT_EQ(seen.result->error(), Error::EOF_);
}

TEST(TCPStreamNow, CloseNowReleasesTheDescriptorAndEndsThePeersStream) {
  Connected c;
  ASSERT_TRUE(c.ready());
  c.server.closeNow();
  errno = 0;
  EXPECT_EQ(::fcntl(c.server.fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  pollfd peer{.fd = c.client, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&peer, 1, 2000), 1) << "the peer's stream did not end";
  char byte;
  EXPECT_EQ(::recv(c.client, &byte, 1, MSG_DONTWAIT), 0);
  c.server.fd = -1;  // already closed
}

}  // namespace
}  // namespace morvane
