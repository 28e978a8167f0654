// The send path of one connection in-process: its replies go to one end
// of a socket pair, the loop runs on this thread, and the allocator counts
// every block, so a test sees what was sent, what was logged and what was
// released.  The loop runs under a deadline and the client's end reads
// under a receive timeout, so that a send or a close that never ends
// fails the test in seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/backend/io_uring/loop.h"
#include "src/server/connection.h"
#include "src/server/intake.h"
#include "src/server/replies.h"
#include "src/server/server.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// How long the loop may take to finish what a test gave it, and how long
// a read on the client's end may wait: far more than any of these tests
// needs, so only a send or a close that would never end runs into it.
constexpr auto kLoopLimit = 20s;
constexpr auto kReceiveTimeout = 5s;

// A socket pair whose second end (the client's) gives up a read after
// kReceiveTimeout.
bool openPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  timeval timeout{.tv_sec = std::chrono::seconds(kReceiveTimeout).count(), .tv_usec = 0};
  return ::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// The expiry of the loop's deadline; its removal is not one.
CallbackAction deadlineCallback(void* expired, Loop*, Completion*, Result result) {
  auto trigger = result.timer();
  if (trigger && *trigger == TimerTrigger::expiration) *static_cast<bool*>(expired) = true;
  return CallbackAction::disarm;
}

// A reply of exactly `length` bytes in one block made by `allocator`,
// which a test hands to the send path as it is (sendEncoded).
OwnedString blockOfLength(Allocator allocator, size_t length) {
  auto made = allocator.alloc<char>(length);
  if (!made) return OwnedString();
  for (size_t i = 0; i < length; i++) (*made)[i] = static_cast<char>('a' + i % 23);
  return OwnedString(allocator, *made);
}

// One connection whose socket is `ends[0]`; the test plays the client on
// `ends[1]`.  The connection has no receive unless a test arms one; it is
// released once its sends and its close are done.
class SendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // A send to a vanished peer must fail with an error, as in the server.
    oldPipeHandler_ = ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(openPair(ends_));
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

  // Runs the loop until nothing is pending, or until `limit` has passed;
  // true when nothing is pending any more.
  bool runLoopWithin(std::chrono::seconds limit) {
    bool expired = false;
    Completion deadline;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    deadline.op.type = OperationType::timer;
    deadline.op.timer = {__kernel_timespec{now.tv_sec + limit.count(), now.tv_nsec}, std::nullopt};
    armCompletion(&*loop_, &deadline, &expired, deadlineCallback);
    // The deadline is one of the operations the loop holds.
    while (!expired && (loop_->active() > 1 || !loop_->submissions().empty())) {
      if (!loop_->run(RunMode::once).has_value()) return false;
    }
    if (expired) return false;
    Completion removal;
    removal.op.type = OperationType::timer_remove;
    removal.op.timer_remove = {&deadline};
    armCompletion(&*loop_, &removal, nullptr, noopCallback);
    return loop_->run(RunMode::until_done).has_value();
  }

  // Runs the loop until nothing is pending; gives what it logged.
  std::string runLoop() {
    test_support::StderrCapture capture;
    EXPECT_TRUE(runLoopWithin(kLoopLimit)) << "the loop did not finish its work";
    return capture.finish();
  }

  // Everything the client end receives until the server closes its end;
  // a read that times out first fails the test.
  std::string receiveAll() {
    std::string received;
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(ends_[1], chunk, sizeof(chunk), 0)) > 0) received.append(chunk, n);
    EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        << "the stream did not end within the receive timeout";
    return received;
  }

  // Exactly `length` bytes from the client end, or fewer when a read
  // times out or the stream ends first.
  std::string receiveExactly(size_t length) {
    std::string received;
    char chunk[65536];
    while (received.size() < length) {
      ssize_t n = ::recv(ends_[1], chunk, std::min(sizeof(chunk), length - received.size()), 0);
      if (n <= 0) break;
      received.append(chunk, n);
    }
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
    ASSERT_TRUE(openPair(ends_));
    auto conn = allocator.create<Connection>(allocator, &*server_);
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    server_->link(conn_);
  }

  // Arms the connection's receive, as the server does for a client it
  // has accepted.
  void armReceive() {
    tcp().read<Connection, readCallback>(
        &*loop_, &conn_->readCompletion,
        ReadBuffer::slice(std::span<char>(conn_->buffer, kReceiveBufferSize)), conn_);
  }

  // Runs the loop while a thread reads the client end, so that sends that
  // wait on the client's reads go out; the loop must log nothing.  Gives
  // what the client received until the server closed its end, or the
  // first `length` bytes when given.
  std::string receiveWhileTheLoopRuns(std::optional<size_t> length = std::nullopt) {
    std::string received;
    std::thread reader([&] { received = length ? receiveExactly(*length) : receiveAll(); });
    EXPECT_EQ(runLoop(), "");
    reader.join();
    return received;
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

// The one line of a send that fails because the client has gone.
const std::string kFailedSendLine =
    "error: an error occurred when writing the response: error.BrokenPipe\n\n";

// The line that gives up a connection holding `held` bytes.
std::string givenUpLine(size_t held) {
  return "error: connection's waiting replies exceed 67108864 bytes (" + std::to_string(held) +
         " held); closing it\n";
}

// Whether `bytes` are a leading part of a block made by blockOfLength.
bool isBlockStart(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] != static_cast<char>('a' + i % 23)) return false;
  }
  return true;
}

// Where two long texts first differ, for a message.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         "; first difference at byte " + std::to_string(at);
}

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
  EXPECT_EQ(log, kFailedSendLine);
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
  ASSERT_EQ(queuing, givenUpLine(8 * perReply));
  EXPECT_EQ(runLoop(), "") << "the send cut short by the close writes no line";
  EXPECT_TRUE(released());
  EXPECT_TRUE(socketClosed());
  EXPECT_LT(receiveAll().size(), perReply) << "at most part of the first reply";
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
  const Case cases[] = {
      {"client gone, 8 KB replies", false, 8000, 1000, "", kFailedSendLine},
      {"client gone, 2 MiB replies", false, size_t{2} << 20, 5, "", kFailedSendLine},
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
  EXPECT_EQ(capture.finish(), kFailedSendLine + kFailedSendLine);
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
// out whole and in order, and nothing is left held.  The three replies
// make four allocations (each reply's block and the queue's array), and
// each failed one fails exactly its own reply.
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
    size_t failed = 0;
    for (size_t i = 0; i < replies.size(); i++) {
      auto sent = respond(replies[i], RequestType::inline_, tcp(), &*loop_, conn_);
      if (sent) {
        expected += wires[i];
      } else {
        EXPECT_EQ(sent.error(), Error::OutOfMemory);
        failed++;
      }
    }
    EXPECT_EQ(failed, failing.hasInducedFailure() ? 1u : 0u);
    failures += failed;
    closeConnection(tcp(), &*loop_, conn_);
    EXPECT_EQ(runLoop(), "");
    EXPECT_EQ(receiveAll(), expected);
    EXPECT_TRUE(released());
    EXPECT_EQ(checking_.liveBlocks(), serverBlocks) << checking_.report();
    if (!failing.hasInducedFailure()) break;
  }
  EXPECT_EQ(failures, 4u) << "each reply's block and the queue's array";
  expectNothingHeld();
}

// A client that lets many replies wait, then reads them all, leaves its
// connection holding no more than it held before the burst: the queue
// gives back the array that the burst made it grow.
TEST_F(SendPath, ADrainedSendQueueHoldsLittle) {
  const size_t before = checking_.liveBytes();
  const Bytes line = "accelerate";
  std::string expected;
  for (int i = 0; i < 5000; i++) {
    ASSERT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
    expected += "accelerate\n";
  }
  EXPECT_GT(checking_.liveBytes(), before + 5000 * sizeof(OwnedBytes));
  const std::string received = receiveWhileTheLoopRuns(expected.size());
  EXPECT_TRUE(received == expected) << firstDifference(received, expected);
  EXPECT_FALSE(conn_->sendInFlight());
  EXPECT_EQ(conn_->heldBytes, 0u);
  EXPECT_EQ(checking_.liveBytes(), before);
  closeConnection(tcp(), &*loop_, conn_);
  EXPECT_EQ(runLoop(), "");
  expectNothingHeld();
}

// A client that reads slowly while it keeps asking: its replies pile up
// behind the one in flight, leave in part while it reads, and pile up
// again, so that the waiting replies fill the queue's array while the
// oldest of them are already leaving it.  Every reply arrives whole and
// in order.
TEST_F(SendPath, RepliesOfASlowReaderThatKeepsAskingArriveWholeAndInOrder) {
  // A small send buffer, so that the replies wait on the client's reads.
  int small = 4096;
  ASSERT_EQ(::setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  std::string expected;
  std::string received;
  char chunk[700];
  for (int i = 0; i < 3000; i++) {
    std::string text = "reply " + std::to_string(i) + " " +
                       std::string(i * 7 % 500, static_cast<char>('a' + i % 26));
    const Bytes line = text;
    ASSERT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
    expected += text + "\n";
    ASSERT_TRUE(loop_->run(RunMode::no_wait).has_value());
    // It reads in spells, and less than it asks for.
    if ((i / 20) % 2 == 1) {
      ssize_t n = ::recv(ends_[1], chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) received.append(chunk, n);
    }
  }
  closeConnection(tcp(), &*loop_, conn_);
  received += receiveWhileTheLoopRuns();
  EXPECT_TRUE(received == expected) << firstDifference(received, expected);
  EXPECT_TRUE(released());
  expectNothingHeld();
}

// A reply written in a chain of blocks, `length` bytes of a pattern that
// starts at `first`.
ReplyChain chainOfLength(Allocator allocator, size_t length, char first, std::string& bytes) {
  ReplyChain chain(allocator);
  bytes.resize(length);
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>(first + i % 19);
  if (!chain.start(0) || !chain.append(bytes.data(), bytes.size())) return ReplyChain(allocator);
  chain.finish();
  return chain;
}

// Replies written in chains, from one block to far more than one send
// gathers, between replies of one block, to a client that reads slowly:
// every send goes out short again and again, and each goes on from the
// byte where the last stopped, so every reply arrives whole and in order,
// and every block is released.
TEST_F(SendPath, ChainedRepliesOfASlowReaderArriveWholeAndInOrder) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(ends_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const size_t lengths[] = {5, ReplyChain::kBlockCapacity, ReplyChain::kBlockCapacity + 1,
                            (kMaxSendParts + 3) * ReplyChain::kBlockCapacity + 17, 300000, 1};
  std::string expected;
  char first = 'A';
  for (size_t length : lengths) {
    std::string bytes;
    ReplyChain chain = chainOfLength(checking_.allocator(), length, first++, bytes);
    ASSERT_EQ(chain.size(), length);
    ASSERT_TRUE(sendChain(std::move(chain), tcp(), &*loop_, conn_).has_value());
    expected += bytes;
    const Bytes line = "between";
    ASSERT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
    expected += "between\n";
  }
  closeConnection(tcp(), &*loop_, conn_);
  std::string received = receiveWhileTheLoopRuns();
  EXPECT_TRUE(received == expected) << firstDifference(received, expected);
  EXPECT_TRUE(released());
  expectNothingHeld();
}

// A chained reply holds its bytes and one record against the bound, as a
// reply of one block does: the line that gives the connection up counts
// exactly that for each waiting reply.
TEST_F(SendPath, AChainedReplyCountsItsBytesAgainstTheBound) {
  const size_t length = (size_t{8} << 20) + 3;
  std::string queuing;
  {
    test_support::StderrCapture capture;
    for (int i = 0; i < 9; i++) {
      std::string bytes;
      ReplyChain chain = chainOfLength(checking_.allocator(), length, 'a', bytes);
      ASSERT_EQ(chain.size(), length);
      EXPECT_TRUE(sendChain(std::move(chain), tcp(), &*loop_, conn_).has_value());
    }
    queuing = capture.finish();
  }
  EXPECT_EQ(queuing, givenUpLine(8 * PendingSend::heldFor(length)));
  EXPECT_EQ(runLoop(), "");
  EXPECT_TRUE(released());
  expectNothingHeld();
}

// A client that asks a few at a time and reads each burst before the
// next: its replies wait behind the one in flight a few at a time (up to
// kDrainedSendSlots), and after its first burst the connection allocates
// nothing but each reply's own block.
TEST_F(SendPath, ShortBurstsMakeTheQueueAllocateItsArrayOnce) {
  constexpr int kRounds = 100;
  for (int burst : {2, 3, 9}) {
    SCOPED_TRACE("bursts of " + std::to_string(burst));
    ASSERT_NO_FATAL_FAILURE(reconnect(checking_.allocator()));
    size_t afterFirstBurst = 0;
    for (int round = 0; round < kRounds; round++) {
      if (round == 1) afterFirstBurst = checking_.attempts();
      std::string expected;
      for (int i = 0; i < burst; i++) {
        std::string text = "r" + std::to_string(round) + "." + std::to_string(i);
        const Bytes line = text;
        ASSERT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
        expected += text + "\n";
      }
      EXPECT_EQ(runLoop(), "");
      ASSERT_EQ(receiveExactly(expected.size()), expected) << "round " << round;
    }
    EXPECT_EQ(checking_.attempts() - afterFirstBurst, static_cast<size_t>((kRounds - 1) * burst))
        << "one block per reply and nothing else";
  }
  closeConnection(tcp(), &*loop_, conn_);
  EXPECT_EQ(runLoop(), "");
  expectNothingHeld();
}

// The bound is on what a connection holds before a reply: holding
// exactly kMaxWaitingReplyBytes, it has not passed it, and its next reply
// is queued and arrives whole after the first; one byte more and that
// reply is dropped and the connection given up.  What a reply holds is
// its block and one PendingSend record.
TEST_F(SendPath, AConnectionHoldingExactlyTheBoundStillQueuesItsNextReply) {
  struct Case {
    size_t held;
    bool queued;
  };
  const Case cases[] = {{kMaxWaitingReplyBytes, true}, {kMaxWaitingReplyBytes + 1, false}};
  const std::string next = "+next\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE("holding " + std::to_string(c.held));
    ASSERT_NO_FATAL_FAILURE(reconnect(checking_.allocator()));
    Allocator allocator = checking_.allocator();
    const size_t firstLength = c.held - PendingSend::heldFor(0);
    ASSERT_TRUE(sendEncoded(blockOfLength(allocator, firstLength), tcp(), &*loop_, conn_));
    std::string queuing;
    {
      test_support::StderrCapture capture;
      auto copy = allocator.dupe(next);
      ASSERT_TRUE(copy.has_value());
      EXPECT_TRUE(sendEncoded(OwnedString(allocator, *copy), tcp(), &*loop_, conn_));
      queuing = capture.finish();
    }
    closeConnection(tcp(), &*loop_, conn_);
    const std::string received = receiveWhileTheLoopRuns();
    EXPECT_TRUE(released());
    if (c.queued) {
      EXPECT_EQ(queuing, "");
      ASSERT_EQ(received.size(), firstLength + next.size());
      EXPECT_TRUE(isBlockStart(received.substr(0, firstLength)));
      EXPECT_EQ(received.substr(firstLength), next);
    } else {
      EXPECT_EQ(queuing, givenUpLine(c.held));
      EXPECT_LT(received.size(), firstLength) << "at most part of the first reply";
      EXPECT_TRUE(isBlockStart(received));
    }
  }
  expectNothingHeld();
}

// A client that stops reading with more than the bound waiting: the send
// in flight waits on it and would never end by itself.  Giving the client
// up ends that send, so the connection is released at once, and the
// client, without reading in between, finds the end of its stream after
// what had reached it.
TEST_F(SendPath, AClientThatStopsReadingPastTheBoundIsClosedAndReleased) {
  const size_t firstLength = kMaxWaitingReplyBytes;  // past the bound with its record
  ASSERT_TRUE(sendEncoded(blockOfLength(checking_.allocator(), firstLength), tcp(), &*loop_,
                          conn_));
  // The send enters the kernel, fills the socket and waits there.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(loop_->run(RunMode::no_wait).has_value());
  ASSERT_TRUE(conn_->sendInFlight());
  std::string queuing;
  {
    test_support::StderrCapture capture;
    const Bytes line = "pong";
    EXPECT_TRUE(respond({&line, 1}, RequestType::inline_, tcp(), &*loop_, conn_).has_value());
    queuing = capture.finish();
  }
  EXPECT_EQ(queuing, givenUpLine(PendingSend::heldFor(firstLength)));
  EXPECT_EQ(runLoop(), "") << "the send cut short by the close writes no line";
  EXPECT_TRUE(released());
  EXPECT_TRUE(socketClosed());
  std::string received = receiveAll();
  EXPECT_LT(received.size(), firstLength) << "at most part of the first reply";
  EXPECT_TRUE(isBlockStart(received));
  expectNothingHeld();
}

// Once a connection has been given up, nothing more that its client sent
// is run: here a `set` waits in the socket behind the request whose reply
// finds the bound passed (a receive takes at most kReceiveBufferSize
// bytes, so the set would be a request of its own), and it is neither
// run nor answered.
TEST_F(SendPath, RequestsSentAfterTheBoundWasPassedAreNotRun) {
  // A reply that holds more than the bound waits on a client that does
  // not read.
  ASSERT_TRUE(sendEncoded(blockOfLength(checking_.allocator(), kMaxWaitingReplyBytes), tcp(),
                          &*loop_, conn_));
  const std::string ping = "ping " + std::string(kReceiveBufferSize - 5, 'p');
  const std::string requests = ping + "set t word\r\n";
  ASSERT_EQ(::send(ends_[1], requests.data(), requests.size(), 0),
            static_cast<ssize_t>(requests.size()));
  armReceive();
  const std::string log = runLoop();
  EXPECT_TRUE(released());
  EXPECT_EQ(server_->tries->get("t"), nullptr) << "the set was run";
  size_t requestsRun = 0;
  for (const std::string& line : test_support::splitLines(log)) {
    if (line.starts_with("Received: ")) requestsRun++;
  }
  EXPECT_EQ(requestsRun, 1u) << log;
  EXPECT_NE(log.find(givenUpLine(PendingSend::heldFor(kMaxWaitingReplyBytes))), std::string::npos)
      << log;
  expectNothingHeld();
}

}  // namespace
}  // namespace morvane
