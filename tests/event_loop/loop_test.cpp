// The loop on real rings: run modes, entry counts, the overflow queue and
// its order, the batch of 128, rearm, skipped user data, nested runs,
// signals and tear-down.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/backend/io_uring/loop.h"
#include "tests/event_loop/support.h"

namespace morvane {
namespace {

using test_support::arm;
using test_support::Delivery;
using T = OperationType;

// A socket pair whose ends are closed at the end of the test.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) ::close(f);
  }
  // Everything readable on fd[1] right now.
  std::string drain() {
    std::string out;
    char chunk[1024];
    ssize_t n;
    while ((n = ::recv(fd[1], chunk, sizeof(chunk), MSG_DONTWAIT)) > 0) out.append(chunk, n);
    return out;
  }
};

// An operation that the kernel completes at once (NotFound): the removal
// of a timer that does not exist.
Operation instantOp() {
  Operation op;
  op.type = T::timer_remove;
  op.timer_remove = {nullptr};
  return op;
}

Operation sendOp(int fd, Bytes bytes) {
  Operation op;
  op.type = T::send;
  op.send = {fd, WriteBuffer::slice(bytes)};
  return op;
}

Operation recvOp(int fd, std::span<char> target) {
  Operation op;
  op.type = T::recv;
  op.recv = {fd, ReadBuffer::slice(target)};
  return op;
}

// A receive on a socket pair, added to `loop`: it stays pending until
// bytes are sent on `pair.fd[0]`, or until the stream ends by itself ten
// seconds on (a run that would wait on it for ever then ends).  It stays
// in place while the loop holds it.
struct PendingReceive {
  SocketPair pair;
  test_support::EndStreamAfter deadline{pair.fd[0], std::chrono::seconds(10)};
  char target[8];
  Delivery delivery;
  Completion completion;

  explicit PendingReceive(Loop& loop) {
    arm(completion, recvOp(pair.fd[1], target), delivery);
    loop.add(&completion);
  }
  PendingReceive(const PendingReceive&) = delete;
  PendingReceive& operator=(const PendingReceive&) = delete;
};

class LoopRun : public test_support::LoopTest {};

TEST_F(LoopRun, NothingAddedReturnsAtOnceInEveryMode) {
  for (RunMode mode : {RunMode::no_wait, RunMode::once, RunMode::until_done}) {
    EXPECT_TRUE(loop().run(mode).has_value()) << tagName(mode);
    EXPECT_FALSE(loop().flags().in_run);
  }
}

TEST_F(LoopRun, InitStartsEmpty) {
  initLoop(256);
  EXPECT_EQ(loop().ring().sqEntries(), 256u);
  EXPECT_EQ(loop().active(), 0u);
  EXPECT_TRUE(loop().submissions().empty());
  EXPECT_FALSE(loop().flags().in_run);
}

TEST(LoopInit, EntryCountErrors) {
  struct Row {
    uint32_t entries;
    Error error;
  };
  for (Row row : {Row{0, Error::EntriesZero}, Row{3, Error::EntriesNotPowerOfTwo},
                  Row{8191, Error::EntriesNotPowerOfTwo}, Row{8192, Error::TooManyEntries}}) {
    auto loop = Loop::init(Options{.entries = row.entries});
    ASSERT_FALSE(loop.has_value()) << row.entries;
    EXPECT_EQ(loop.error(), row.error) << row.entries << " gave " << errorName(loop.error());
  }
}

// The ring belongs to the loop that holds it: the scope of a loop moved
// from closes nothing, and the scope of the one holding the ring closes
// the ring's descriptor.
TEST(LoopScope, TheRingGoesDownWithTheLoopThatHoldsIt) {
  std::optional<Loop> holder;
  int ring = -1;
  {
    auto made = Loop::init(Options{.entries = 8});
    ASSERT_TRUE(made.has_value());
    ring = made->ring().fd();
    holder.emplace(std::move(*made));
  }
  EXPECT_NE(::fcntl(ring, F_GETFD), -1) << "the moved-from loop closed the ring";
  EXPECT_TRUE(holder->ring().isOpen());
  holder.reset();
  EXPECT_EQ(::fcntl(ring, F_GETFD), -1) << "the ring outlived its loop";
}

TEST_F(LoopRun, NoopAddTakesNoActiveCountAndIsNeverCalledBack) {
  Delivery d;
  Completion c;
  arm(c, Operation{}, d);
  loop().add(&c);
  EXPECT_EQ(c.flags.state, Completion::State::dead);
  EXPECT_EQ(loop().active(), 0u);
  // The slot it took carries user data 0; a later pass skips its entry.
  Delivery x;
  Completion other;
  arm(other, instantOp(), x);
  loop().add(&other);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(d.calls, 0);
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(loop().active(), 0u);
}

TEST_F(LoopRun, OnceEndsAfterAPassThatCopiedOnlyUserDataZero) {
  PendingReceive receive(loop());
  Delivery& pending = receive.delivery;
  Completion& recv = receive.completion;
  Completion noop;
  loop().add(&noop);
  // The no-operation entry completes; the receive does not.
  ASSERT_TRUE(loop().run(RunMode::once).has_value());
  EXPECT_EQ(pending.calls, 0);
  EXPECT_EQ(loop().active(), 1u);
  EXPECT_EQ(recv.flags.state, Completion::State::active);
  // no_wait ends after one pass even when nothing is ready.
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  EXPECT_EQ(pending.calls, 0);
}

TEST_F(LoopRun, FullQueueOverflowsAndKeepsTheOrderOfAdds) {
  initLoop(256);
  SocketPair pair;
  std::vector<Completion> fillers(255);
  std::vector<Delivery> fillerDeliveries(255);
  for (size_t i = 0; i < fillers.size(); i++) {
    arm(fillers[i], sendOp(pair.fd[0], "."), fillerDeliveries[i]);
    loop().add(&fillers[i]);
  }
  Delivery da, db, dc;
  Completion a, b, c;
  arm(a, sendOp(pair.fd[0], "A"), da);
  arm(b, sendOp(pair.fd[0], "B"), db);
  arm(c, sendOp(pair.fd[0], "C"), dc);
  loop().add(&a);
  loop().add(&b);  // the 257th add: the submission queue is full
  loop().add(&c);
  EXPECT_EQ(loop().active(), 256u);
  EXPECT_EQ(b.flags.state, Completion::State::active);
  EXPECT_EQ(c.flags.state, Completion::State::active);
  EXPECT_EQ(loop().submissions().head, &b);
  EXPECT_EQ(loop().submissions().tail, &c);

  // First pass: the 256 are entered, then B and C get entries that stay
  // prepared until the next pass.
  ASSERT_TRUE(loop().run(RunMode::once).has_value());
  EXPECT_TRUE(loop().submissions().empty());
  EXPECT_EQ(b.next, nullptr);
  std::string sent = pair.drain();
  EXPECT_EQ(sent.find_first_of("BC"), std::string::npos) << "B or C reached the kernel early";

  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  sent += pair.drain();
  EXPECT_EQ(sent, std::string(255, '.') + "ABC");
  EXPECT_EQ(da.calls + db.calls + dc.calls, 3);
  EXPECT_EQ(db.result.send().value(), 1u);
}

// A completion that waits for a submission slot counts as work although
// nothing is in flight: here the queue is full of no-operation entries,
// which the loop never counts as active, so the one waiting completion is
// all that is left, and the run must give it an entry and call it back.
TEST_F(LoopRun, UntilDoneCallsBackACompletionThatWaitedForASlot) {
  initLoop(8);
  std::vector<Completion> noops(loop().ring().sqEntries());
  for (Completion& noop : noops) loop().add(&noop);
  Delivery d;
  Completion waiting;
  arm(waiting, instantOp(), d);
  loop().add(&waiting);
  ASSERT_EQ(loop().active(), 0u);
  ASSERT_EQ(loop().submissions().head, &waiting) << "the submission queue was not full";

  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.result.timer_remove().error(), Error::NotFound);
  EXPECT_EQ(waiting.flags.state, Completion::State::dead);
  EXPECT_TRUE(loop().submissions().empty());
  EXPECT_EQ(loop().active(), 0u);
}

TEST_F(LoopRun, TwoHundredReadyEntriesAreHandled128Then72) {
  initLoop(256);
  std::vector<Completion> cs(200);
  std::vector<Delivery> ds(200);
  for (size_t i = 0; i < cs.size(); i++) {
    arm(cs[i], instantOp(), ds[i]);
    loop().add(&cs[i]);
  }
  auto called = [&] {
    int n = 0;
    for (const Delivery& d : ds) n += d.calls;
    return n;
  };
  ASSERT_TRUE(loop().run(RunMode::once).has_value());
  EXPECT_EQ(called(), 128);
  EXPECT_EQ(loop().active(), 72u);
  // In the kernel's order, which is the order of submission here.
  EXPECT_EQ(ds[127].calls, 1);
  EXPECT_EQ(ds[128].calls, 0);
  ASSERT_TRUE(loop().run(RunMode::once).has_value());
  EXPECT_EQ(called(), 200);
  EXPECT_EQ(loop().active(), 0u);
  EXPECT_EQ(ds[0].result.timer_remove().error(), Error::NotFound);
}

struct RearmProbe {
  Completion first;
  Completion second;
  int firstCalls = 0;
  Completion::State firstStateSeenBySecond = Completion::State::dead;
  size_t activeSeenBySecond = 0;
};

CallbackAction rearmOnceCallback(void* ud, Loop*, Completion*, Result) {
  auto* p = static_cast<RearmProbe*>(ud);
  return ++p->firstCalls == 1 ? CallbackAction::rearm : CallbackAction::disarm;
}

CallbackAction observeCallback(void* ud, Loop* loop, Completion*, Result) {
  auto* p = static_cast<RearmProbe*>(ud);
  p->firstStateSeenBySecond = p->first.flags.state;
  p->activeSeenBySecond = loop->active();
  return CallbackAction::disarm;
}

TEST_F(LoopRun, RearmAddsAgainBeforeTheNextEntryIsHandled) {
  RearmProbe p;
  p.first.op = instantOp();
  p.first.userdata = &p;
  p.first.callback = rearmOnceCallback;
  p.second.op = instantOp();
  p.second.userdata = &p;
  p.second.callback = observeCallback;
  loop().add(&p.first);
  loop().add(&p.second);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  EXPECT_EQ(p.firstStateSeenBySecond, Completion::State::active);
  EXPECT_EQ(p.activeSeenBySecond, 1u);  // only the re-added entry
  EXPECT_EQ(p.firstCalls, 2);           // the unchanged operation ran again
  EXPECT_EQ(p.first.op.type, T::timer_remove);
}

struct NestedProbe {
  Outcome<void> inner;
  Completion later;
  Delivery laterDelivery;
  bool innerSawInRun = false;
};

CallbackAction nestedRunCallback(void* ud, Loop* loop, Completion*, Result) {
  auto* p = static_cast<NestedProbe*>(ud);
  p->inner = loop->run(RunMode::once);
  p->innerSawInRun = loop->flags().in_run;
  arm(p->later, instantOp(), p->laterDelivery);
  loop->add(&p->later);
  return CallbackAction::disarm;
}

TEST_F(LoopRun, RunInsideACallbackFailsAndTheOuterRunGoesOn) {
  NestedProbe p;
  Completion c;
  c.op = instantOp();
  c.userdata = &p;
  c.callback = nestedRunCallback;
  loop().add(&c);
  ASSERT_TRUE(loop().run(RunMode::until_done).has_value());
  ASSERT_FALSE(p.inner.has_value());
  EXPECT_EQ(p.inner.error(), Error::NestedRunsNotAllowed);
  EXPECT_TRUE(p.innerSawInRun);
  EXPECT_EQ(p.laterDelivery.calls, 1);
  EXPECT_FALSE(loop().flags().in_run);
}

// A run that fails (here the ring's descriptor no longer names a ring)
// leaves the loop out of its run: the next run fails the same way, not as
// a nested one.
TEST_F(LoopRun, FailedRunEndsItsRun) {
  PendingReceive receive(loop());
  Delivery& d = receive.delivery;
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(::dup2(devNull, loop().ring().fd()), loop().ring().fd());
  ::close(devNull);
  for (int attempt = 0; attempt < 2; attempt++) {
    Outcome<void> run = loop().run(RunMode::until_done);
    ASSERT_FALSE(run.has_value());
    EXPECT_NE(run.error(), Error::NestedRunsNotAllowed) << "attempt " << attempt;
    EXPECT_FALSE(loop().flags().in_run);
  }
  EXPECT_EQ(d.calls, 0);
}

// The kernel's refusal of a ring entry reaches the caller by name: here
// the ring's descriptor has been closed.  (An interrupted wait is not an
// error at all: SignalDuringTheWaitRestartsThePass.)
TEST_F(LoopRun, RefusedEntryIntoTheKernelIsNamed) {
  PendingReceive receive(loop());
  Delivery& d = receive.delivery;
  const int ring = loop().ring().fd();
  int saved = ::dup(ring);
  ASSERT_GE(saved, 0);
  ::close(ring);
  Outcome<void> run = loop().run(RunMode::no_wait);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), Error::FileDescriptorInvalid) << errorName(run.error());
  EXPECT_EQ(d.calls, 0);
  // The loop's tear-down closes the descriptor number again.
  ASSERT_EQ(::dup2(saved, ring), ring);
  ::close(saved);
}

std::atomic<int> gSignals{0};
void countSignal(int) { gSignals++; }

TEST_F(LoopRun, SignalDuringTheWaitRestartsThePass) {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  gSignals = 0;

  PendingReceive receive(loop());
  Delivery& d = receive.delivery;
  // Enter the receive first: a wait in the same kernel call as a
  // submission reports the submission count, not the interruption.
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());
  pthread_t loopThread = ::pthread_self();
  std::thread poker([&] {
    // Interrupt the wait, then (only after the signal was handled) give the
    // receive its bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(loopThread, SIGUSR1);
    while (gSignals == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::send(receive.pair.fd[0], "ok", 2, 0);
  });
  Outcome<void> run = loop().run(RunMode::until_done);
  poker.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(run.has_value()) << errorName(run.error());
  EXPECT_EQ(gSignals, 1);
  ASSERT_EQ(d.calls, 1);
  EXPECT_EQ(d.result.recv().value(), 2u);
  EXPECT_EQ(std::string(receive.target, 2), "ok");
}

TEST_F(LoopRun, DeinitWithAnAcceptInFlightCallsNoCallback) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Address any = Address::initIp4(test_support::kLoopback, 0);
  ASSERT_EQ(::bind(listener, any.any(), any.socklen()), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  Delivery d;
  Completion c;
  Operation op;
  op.type = T::accept;
  op.accept = {listener, {}, 16, SOCK_CLOEXEC};
  arm(c, op, d);
  loop().add(&c);
  ASSERT_TRUE(loop().run(RunMode::no_wait).has_value());  // enters the accept
  EXPECT_EQ(loop().active(), 1u);
  loop().deinit();
  EXPECT_FALSE(loop().ring().isOpen());
  EXPECT_EQ(d.calls, 0);
  EXPECT_EQ(c.flags.state, Completion::State::active);
  ::close(listener);
}

using LoopRunDeathTest = LoopRun;

TEST_F(LoopRunDeathTest, DeinitTwiceIsAFault) {
  loop().deinit();
  EXPECT_DEATH(loop().deinit(), "torn down twice");
}

}  // namespace
}  // namespace morvane
