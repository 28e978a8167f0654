// The send path of one connection in-process: its replies go to one end
// of a socket pair, the loop runs on this thread, and the allocator counts
// every block, so a test sees what was sent, what was logged and what was
// released.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "event_loop/backend/io_uring/loop.h"
#include "src/server/connection.h"
#include "src/server/replies.h"
#include "src/server/server.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

// One connection whose socket is `ends[0]`; the test plays the client on
// `ends[1]`.  The connection has no receive; it is released once its
// sends and its close are done.
class SendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // A send to a vanished peer must fail with an error, as in the server.
    oldPipeHandler_ = ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    auto server = Server::init(checking_.allocator(), Address::initIp4(loopback, 0));
    ASSERT_TRUE(server.has_value());
    server_.emplace(std::move(*server));
    auto loop = Loop::init(Options{.entries = 64});
    ASSERT_TRUE(loop.has_value());
    loop_.emplace(std::move(*loop));
    auto conn = checking_.allocator().create<Connection>(checking_.allocator(), &*server_);
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    server_->link(conn_);
  }
  void TearDown() override {
    if (loop_.has_value()) loop_->deinit();
    if (server_.has_value()) server_->releaseDroppedConnections();
    server_.reset();
    if (ends_[1] >= 0) ::close(ends_[1]);
    ::signal(SIGPIPE, oldPipeHandler_);
  }

  TCPStream tcp() const { return TCPStream::initFd(ends_[0]); }

  // Runs the loop until nothing is pending; gives what it logged.
  std::string runLoop() {
    test_support::StderrCapture capture;
    EXPECT_TRUE(loop_->run(RunMode::until_done).has_value());
    return capture.finish();
  }

  // Everything the client end receives until the server closes its end.
  std::string receiveAll() {
    std::string received;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(ends_[1], chunk, sizeof(chunk), 0)) > 0;) received.append(chunk, n);
    return received;
  }

  // Replaces the fixture's connection by one on a new socket pair whose
  // allocator is `allocator`; the old one is closed first if it is open.
  void reconnect(Allocator allocator) {
    if (!released()) {
      closeConnection(tcp(), &*loop_, conn_);
      EXPECT_EQ(runLoop(), "");
      ASSERT_TRUE(released());
    }
    ::close(ends_[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
    auto conn = allocator.create<Connection>(allocator, &*server_);
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    server_->link(conn_);
  }

  bool released() const { return server_->liveConnections == nullptr; }
  bool socketClosed() const { return ::fcntl(ends_[0], F_GETFD) == -1; }
  // Every block made through the allocator has been released exactly
  // once (a second release is a bad one).
  void expectNothingHeld() {
    server_->deinit();
    EXPECT_TRUE(checking_.clean()) << checking_.report();
  }

  test_support::CheckingAllocator checking_;
  std::optional<Server> server_;
  std::optional<Loop> loop_;
  Connection* conn_ = nullptr;
  int ends_[2] = {-1, -1};
  sighandler_t oldPipeHandler_ = SIG_DFL;
};

TEST_F(SendPath, AFailedSendReleasesTheSendsBehindItOnceUnsentAndWithoutALineEach) {
  std::vector<std::string> text;
  std::vector<Bytes> lines;
  for (int i = 0; i < 50; i++) text.push_back("line" + std::to_string(i));
  for (const std::string& t : text) lines.push_back(t);
  ::close(ends_[1]);  // the client has gone: every send fails
  ends_[1] = -1;
  ASSERT_TRUE(respond(lines, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
  ASSERT_TRUE(respond(lines, RequestType::resp, tcp(), &*loop_, conn_).has_value());
  closeConnection(tcp(), &*loop_, conn_);
  std::string log = runLoop();
  // Sent, each waiting send would have failed and written its own line.
  EXPECT_EQ(log, "error: an error occurred when writing the response: error.BrokenPipe\n\n");
  EXPECT_TRUE(released());
  EXPECT_TRUE(socketClosed());
  expectNothingHeld();
}

// The loop's operations dropped before any send ran (as after a failed
// run): releasing the connection releases the block of the send in flight
// and those of every send still waiting.
TEST_F(SendPath, AConnectionReleasedWithItsSendsWaitingReleasesTheirBlocks) {
  const Bytes lines[] = {"one", "two"};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(respond(lines, RequestType::resp, tcp(), &*loop_, conn_).has_value());
    ASSERT_TRUE(respond(lines, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
  }
  ASSERT_TRUE(conn_->sendInFlight());
  ASSERT_FALSE(conn_->sends.empty());
  server_->releaseDroppedConnections();
  EXPECT_TRUE(released());
  expectNothingHeld();
}

TEST_F(SendPath, RepliesLeftUnreadPastTheBoundAreReleasedUnsentAndTheSocketClosed) {
  const std::string big(size_t{8} << 20, 'x');
  const Bytes line = big;
  const size_t perReply = sizeof(PendingSend) + ("*1\r\n$8388608\r\n" + big + "\r\n").size();
  // Eight replies hold just over 64 MiB; the ninth finds them waiting.
  std::string queuing;
  {
    test_support::StderrCapture capture;
    for (int i = 0; i < 9; i++) {
      EXPECT_TRUE(respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_).has_value());
    }
    queuing = capture.finish();
  }
  ASSERT_EQ(queuing, "error: connection's waiting replies exceed 67108864 bytes (" +
                         std::to_string(8 * perReply) + " held); closing it\n");
  EXPECT_EQ(runLoop(), "") << "the send cut short by the close writes no line";
  EXPECT_TRUE(released());
  EXPECT_TRUE(socketClosed());
  std::string received;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(ends_[1], chunk, sizeof(chunk), 0)) > 0;) received.append(chunk, n);
  EXPECT_LT(received.size(), perReply) << "at most part of the first reply";
  expectNothingHeld();
}

// Sends dropped unsent are released over several loop passes, never more
// than kDroppedBytesPerPass of them in one (a larger reply alone), so
// that connections dropping gigabytes together do not stall the loop;
// the socket is closed meanwhile, and the connection goes with the last
// of them.  Both ways of dropping: a send that failed (the client has
// gone) and a client given up at the bound.
TEST_F(SendPath, DroppedSendsAreReleasedOverPassesWithinABudget) {
  struct Case {
    const char* name;
    bool givenUp;
    size_t lineBytes;
    size_t replies;
    std::string queueLog, loopLog;
  };
  const std::string bound = "error: connection's waiting replies exceed 67108864 bytes (";
  const std::string brokenPipe =
      "error: an error occurred when writing the response: error.BrokenPipe\n\n";
  const Case cases[] = {
      {"client gone, 8 KB replies", false, 8000, 1000, "", brokenPipe},
      {"client gone, 2 MiB replies", false, size_t{2} << 20, 5, "", brokenPipe},
      {"given up, 8 KB replies", true, 8000, 9000, bound, ""},
      {"given up, 2 MiB replies", true, size_t{2} << 20, 40, bound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(reconnect(checking_.allocator()));
    const std::string text(c.lineBytes, 'x');
    const Bytes line = text;
    const std::string reply = "*1\r\n$" + std::to_string(c.lineBytes) + "\r\n" + text + "\r\n";
    const size_t perPass = (kDroppedBytesPerPass + PendingSend::heldFor(reply.size()) - 1) /
                           PendingSend::heldFor(reply.size());
    if (!c.givenUp) {
      ::close(ends_[1]);  // every send fails
      ends_[1] = -1;
    }
    test_support::StderrCapture queueing;
    for (size_t i = 0; i < c.replies; i++) {
      ASSERT_TRUE(respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_).has_value());
    }
    EXPECT_EQ(queueing.finish().substr(0, c.queueLog.size()), c.queueLog);
    ASSERT_EQ(conn_->givenUp(), c.givenUp);
    if (!c.givenUp) closeConnection(tcp(), &*loop_, conn_);
    size_t passes = 0;
    size_t closedAtPass = 0;
    test_support::StderrCapture running;
    while (!released() && passes < 100000) {
      const size_t before = checking_.liveBlocks();
      ASSERT_TRUE(loop_->run(RunMode::once).has_value());
      passes++;
      // Beside the dropped replies, a pass may release the block of the
      // send that failed, the queue's array or the connection record.
      ASSERT_LE(before - checking_.liveBlocks(), perPass + 2) << "pass " << passes;
      if (closedAtPass == 0 && socketClosed()) closedAtPass = passes;
    }
    EXPECT_EQ(running.finish(), c.loopLog);
    EXPECT_TRUE(released());
    EXPECT_GT(closedAtPass, 0u);
    EXPECT_LT(closedAtPass, passes) << "the socket is closed before the last release";
  }
  expectNothingHeld();
}

// Dropped sends stop counting against the bound at once, while their
// blocks are still being released: replies made after a failed send are
// admitted and tried as before, even when the dropped ones held as much as
// the bound admits.  The first goes out at once and fails with its own
// line; the second waits behind it, and is dropped when it fails.
// Counted against the bound, the dropped ones would give the client up at
// the second.
TEST_F(SendPath, RepliesAfterAFailedSendAreTriedWhileTheDroppedAreReleased) {
  const std::string text(8000, 'x');
  const Bytes line = text;
  const size_t held = PendingSend::heldFor(("*1\r\n$8000\r\n" + text + "\r\n").size());
  ::close(ends_[1]);  // every send fails
  ends_[1] = -1;
  // As many as the bound admits: the last one takes the bytes held past it.
  for (size_t i = 0; i < kMaxWaitingReplyBytes / held + 1; i++) {
    ASSERT_TRUE(respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_).has_value());
  }
  ASSERT_GT(conn_->heldBytes, kMaxWaitingReplyBytes);
  ASSERT_FALSE(conn_->givenUp());
  test_support::StderrCapture capture;
  ASSERT_TRUE(loop_->run(RunMode::once).has_value());  // the first send fails
  ASSERT_FALSE(conn_->sendInFlight());
  ASSERT_FALSE(conn_->dropped.empty()) << "the release takes several passes";
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_).has_value());
  }
  EXPECT_TRUE(conn_->sendInFlight());
  EXPECT_FALSE(conn_->givenUp());
  EXPECT_EQ(conn_->heldBytes, 2 * held);
  closeConnection(tcp(), &*loop_, conn_);
  EXPECT_TRUE(loop_->run(RunMode::until_done).has_value());
  const std::string failed =
      "error: an error occurred when writing the response: error.BrokenPipe\n\n";
  EXPECT_EQ(capture.finish(), failed + failed);
  EXPECT_TRUE(released());
  expectNothingHeld();
}

// Out of memory at each allocation of replies queued behind a send that
// fails: the reply that meets it is not queued, the others are dropped
// when the send fails and released over the next passes, and in the end
// the connection and everything it held are gone.
TEST_F(SendPath, DroppedSendsLeaveNothingHeldWhateverAllocationFails) {
  const std::string text(8000, 'x');
  const Bytes line = text;
  constexpr size_t kReplies = 300;  // about 2.4 MB: released over 3 passes
  const size_t serverBlocks = checking_.liveBlocks() - 1;  // all but the connection
  for (size_t failAt = 0;; failAt++) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    // Its allocation 0 is the connection record itself.
    FailingAllocator failing(checking_.allocator(), failAt + 1);
    ASSERT_NO_FATAL_FAILURE(reconnect(failing.allocator()));
    ::close(ends_[1]);
    ends_[1] = -1;
    size_t failures = 0;
    for (size_t i = 0; i < kReplies; i++) {
      auto sent = respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_);
      if (!sent) {
        EXPECT_EQ(sent.error(), Error::OutOfMemory);
        failures++;
      }
    }
    EXPECT_EQ(failures, failing.hasInducedFailure() ? 1u : 0u);
    closeConnection(tcp(), &*loop_, conn_);
    runLoop();
    EXPECT_TRUE(released());
    EXPECT_EQ(checking_.liveBlocks(), serverBlocks) << checking_.report();
    if (!failing.hasInducedFailure()) break;
  }
  expectNothingHeld();
}

// A loop that ends while dropped sends wait for their release (its ring
// gone down, as after a failed run): releasing the connections the loop
// dropped releases those sends too.
TEST_F(SendPath, ALoopEndedWhileDroppedSendsWaitLeavesNothingHeld) {
  const std::string text(8000, 'x');
  const Bytes line = text;
  ::close(ends_[1]);
  ends_[1] = -1;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(respond({&line, 1}, RequestType::resp, tcp(), &*loop_, conn_).has_value());
  }
  closeConnection(tcp(), &*loop_, conn_);
  test_support::StderrCapture capture;
  for (int pass = 0; pass < 3; pass++) ASSERT_TRUE(loop_->run(RunMode::once).has_value());
  capture.finish();
  ASSERT_FALSE(released());
  ASSERT_FALSE(conn_->dropped.empty());
  loop_->deinit();
  loop_.reset();
  server_->releaseDroppedConnections();
  EXPECT_TRUE(released());
  expectNothingHeld();
}

// The inline form on the wire: each line unchanged, then "\n"; nothing at
// all for no line.  The caller's lines may change as soon as `respond`
// has returned.
TEST_F(SendPath, AnInlineReplyIsEachLineFollowedByANewline) {
  struct Case {
    std::vector<std::string> lines;
    std::string wire;
  };
  const Case cases[] = {
      {{"t"}, "t\n"},
      {{"car", "cart"}, "car\ncart\n"},
      {{"a\rb", "c\nd"}, "a\rb\nc\nd\n"},
      {{""}, "\n"},
      {{"", "x", ""}, "\nx\n\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    ASSERT_NO_FATAL_FAILURE(reconnect(checking_.allocator()));
    std::vector<std::string> text = c.lines;
    std::vector<Bytes> lines(text.begin(), text.end());
    ASSERT_TRUE(respond(lines, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
    for (std::string& t : text) t.assign(t.size(), '?');
    if (c.lines.empty()) {
      EXPECT_FALSE(conn_->sendInFlight()) << "no send for no line";
    }
    closeConnection(tcp(), &*loop_, conn_);
    EXPECT_EQ(runLoop(), "");
    EXPECT_EQ(receiveAll(), c.wire);
  }
  expectNothingHeld();
}

// Out of memory at each allocation of three inline replies in a row (the
// first goes out at once, the others wait behind it): the reply that
// meets it gets OutOfMemory with none of its bytes queued, the others go
// out whole and in order, and nothing is left held.
TEST_F(SendPath, AnInlineReplyThatRunsOutOfMemoryQueuesNothing) {
  const std::vector<std::vector<Bytes>> replies = {{"one", "two"}, {"three"}, {"", "four"}};
  const std::string wires[] = {"one\ntwo\n", "three\n", "\nfour\n"};
  const size_t serverBlocks = checking_.liveBlocks() - 1;  // all but the connection
  size_t failures = 0;
  for (size_t failAt = 0;; failAt++) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    // Its allocation 0 is the connection record itself.
    FailingAllocator failing(checking_.allocator(), failAt + 1);
    ASSERT_NO_FATAL_FAILURE(reconnect(failing.allocator()));
    std::string expected;
    for (size_t i = 0; i < replies.size(); i++) {
      auto sent = respond(replies[i], RequestType::inline_, tcp(), &*loop_, conn_);
      if (sent) {
        expected += wires[i];
      } else {
        EXPECT_EQ(sent.error(), Error::OutOfMemory);
        failures++;
      }
    }
    closeConnection(tcp(), &*loop_, conn_);
    EXPECT_EQ(runLoop(), "");
    EXPECT_EQ(receiveAll(), expected);
    EXPECT_TRUE(released());
    EXPECT_EQ(checking_.liveBlocks(), serverBlocks) << checking_.report();
    if (!failing.hasInducedFailure()) break;
  }
  EXPECT_GE(failures, 4u) << "each reply's block and the queue's array";
  expectNothingHeld();
}

// A client that lets many replies wait, then reads them all, leaves its
// connection holding no more than it held before the burst: the queue
// gives back the array that the burst made it grow.
TEST_F(SendPath, ADrainedSendQueueHoldsLittle) {
  const size_t before = checking_.liveBytes();
  const Bytes line = "accelerate";
  for (int i = 0; i < 5000; i++) {
    ASSERT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
  }
  EXPECT_GT(checking_.liveBytes(), before + 5000 * sizeof(OwnedBytes));
  std::string received;
  std::thread reader([&] {
    char chunk[65536];
    while (received.size() < 5000 * 11) {
      ssize_t n = ::recv(ends_[1], chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      received.append(chunk, n);
    }
  });
  EXPECT_EQ(runLoop(), "");
  reader.join();
  EXPECT_EQ(received.size(), 5000u * 11);
  EXPECT_FALSE(conn_->sendInFlight());
  EXPECT_EQ(conn_->heldBytes, 0u);
  EXPECT_LE(checking_.liveBytes(), before + kDrainedSendSlots * sizeof(OwnedBytes));
  closeConnection(tcp(), &*loop_, conn_);
  runLoop();
  expectNothingHeld();
}

}  // namespace
}  // namespace morvane
