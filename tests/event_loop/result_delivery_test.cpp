// Completion::invoke and Completion::readResult: every kind, every row of
// the mapping from a kernel result to a named result, the two absorbed
// results and the report of unnamed error numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "event_loop/backend/io_uring/completion.h"
#include "event_loop/backend/io_uring/error_sets.h"
#include "tests/event_loop/support.h"
#include "tests/support/error_set_member.h"

namespace morvane {
namespace {

using test_support::arm;
using test_support::isMember;
using test_support::Delivery;
using test_support::StderrCapture;
using T = OperationType;

// Which read buffer operationOf gives read, pread and recv: slice8 is an 8-byte slice over gSlice,
// slice0 an empty slice over the same storage, and array the buffer's own array. Other kinds
// ignore it. It matters only for a zero result: a recv of 0 is EOF_ on slice8 and array, but the
// value 0 on slice0.
enum class Target { slice8, slice0, array };
// value: the callback gets success carrying Row::value. error: it gets failure carrying
// Row::error. absorbed: invoke answers rearm and never calls the callback.
enum class Expect { value, error, absorbed };

// One expected outcome of invoke, given the kernel's raw `res` (a byte count, descriptor or zero,
// or a negated errno) for an operation of `kind`.
struct Row {
  T kind;
  int32_t res;
  Expect expect;
  uint64_t value = 0;  // descriptor, byte count or timer trigger
  Error error = Error::Unexpected;
  int reported = 0;  // the error number of the unexpected-errno line, if any
  Target target = Target::slice8;
};

Row value(T kind, int32_t res, uint64_t v, Target target = Target::slice8) {
  return Row{kind, res, Expect::value, v, Error::Unexpected, 0, target};
}
Row error(T kind, int32_t res, Error e, Target target = Target::slice8) {
  return Row{kind, res, Expect::error, 0, e, 0, target};
}
// The callback gets Error::Unexpected, and stderr must carry a report with the positive number.
// For example, res -ENETUNREACH gives reported = ENETUNREACH.
Row unexpected(T kind, int32_t res) {
  return Row{kind, res, Expect::error, 0, Error::Unexpected, -res, Target::slice8};
}
// Absorbed rows keep reported 0, so invoke must also print nothing.
Row absorbed(T kind, int32_t res) { return Row{kind, res, Expect::absorbed}; }

// Only the length of a slice over this storage (8 or 0) steers the cases here; its bytes are never
// read in this file.
char gSlice[8];
// The bytes that every send, write and pwrite operation refers to.
const char gSend[] = "hello";

ReadBuffer readTarget(Target target) {
  if (target == Target::array) return ReadBuffer::array();
  if (target == Target::slice0) return ReadBuffer::slice(std::span<char>(gSlice, 0));
  return ReadBuffer::slice(gSlice);
}

// An operation of `kind` with plausible parameters.
Operation operationOf(T kind, Target target) {
  Operation op;
  op.type = kind;
  WriteBuffer out = WriteBuffer::slice(gSend);
  // Only the union member of the chosen kind is filled. The tests hand invoke a chosen res rather
  // than a kernel's answer, so descriptor 3 and the null pointers are just placeholders of the
  // right type.
  switch (kind) {
    case T::noop: break;
    case T::accept: op.accept = {3, {}, 16, SOCK_CLOEXEC}; break;
    case T::close: op.close = {3}; break;
    case T::connect: op.connect = {3, Address::initIp4(test_support::kLoopback, 1)}; break;
    case T::poll: op.poll = {3, 1}; break;
    case T::read: op.read = {3, readTarget(target)}; break;
    case T::pread: op.pread = {3, readTarget(target), 0}; break;
    case T::recv: op.recv = {3, readTarget(target)}; break;
    case T::send: op.send = {3, out}; break;
    case T::sendmsg: op.sendmsg = {3, nullptr, std::nullopt, {}}; break;
    case T::recvmsg: op.recvmsg = {3, nullptr}; break;
    case T::shutdown: op.shutdown = {3, ShutdownHow::both}; break;
    case T::pwrite: op.pwrite = {3, out, 0}; break;
    case T::write: op.write = {3, out}; break;
    // A one-second deadline with no pending reset; the reset path has its own test further down.
    case T::timer: op.timer = {{1, 0}, std::nullopt}; break;
    case T::timer_remove: op.timer_remove = {nullptr}; break;
    case T::cancel: op.cancel = {nullptr}; break;
  }
  return op;
}

// A result flattened for comparison with a Row. `value` is 0 for void outcomes, and `error` is
// Unexpected whenever `ok` is true.
struct Seen {
  bool ok;
  uint64_t value;
  Error error;
};

// Widens each value type to uint64_t so that descriptors, byte counts and TimerTrigger values all
// compare with Row::value. For example, a timer expiration becomes kExpiration.
template <class V>
Seen seenOf(const Outcome<V>& o) {
  if (!o) return {false, 0, o.error()};
  if constexpr (std::is_void_v<V>) {
    return {true, 0, Error::Unexpected};
  } else {
    return {true, static_cast<uint64_t>(*o), Error::Unexpected};
  }
}

// Reads the result through the accessor of its own kind.
Seen seen(const Result& r) {
  // noop has no accessor, so it breaks out of the switch to the failure below.
  switch (r.type) {
    case T::noop: break;
    case T::accept: return seenOf(r.accept());
    case T::close: return seenOf(r.close());
    case T::connect: return seenOf(r.connect());
    case T::poll: return seenOf(r.poll());
    case T::read: return seenOf(r.read());
    case T::pread: return seenOf(r.pread());
    case T::recv: return seenOf(r.recv());
    case T::send: return seenOf(r.send());
    case T::sendmsg: return seenOf(r.sendmsg());
    case T::recvmsg: return seenOf(r.recvmsg());
    case T::shutdown: return seenOf(r.shutdown());
    case T::pwrite: return seenOf(r.pwrite());
    case T::write: return seenOf(r.write());
    case T::timer: return seenOf(r.timer());
    case T::timer_remove: return seenOf(r.timer_remove());
    case T::cancel: return seenOf(r.cancel());
  }
  // Reached for noop or for a type value outside the cases listed.
  ADD_FAILURE() << "noop result";
  return {};
}

// Whether `e` belongs to the error set of `kind`.
bool inErrorSet(T kind, Error e) {
  // Checks each named error against the set of its kind. All four read kinds share ReadError, and
  // all four write kinds share WriteError.
  switch (kind) {
    case T::accept: return isMember<AcceptError>(e);
    case T::close: return isMember<CloseError>(e);
    case T::connect: return isMember<ConnectError>(e);
    case T::poll: return isMember<PollError>(e);
    case T::read:
    case T::pread:
    case T::recv:
    case T::recvmsg: return isMember<ReadError>(e);
    case T::send:
    case T::sendmsg:
    case T::pwrite:
    case T::write: return isMember<WriteError>(e);
    case T::shutdown: return isMember<ShutdownError>(e);
    case T::timer: return isMember<TimerError>(e);
    case T::timer_remove: return isMember<TimerRemoveError>(e);
    case T::cancel: return isMember<CancelError>(e);
    // noop has no set, so a noop error row would fail.
    case T::noop: return false;
  }
  return false;
}

// Timer results are triggers, widened as seenOf widens them, so that a value row can hold them.
const uint64_t kRequest = uint64_t(TimerTrigger::request);
const uint64_t kExpiration = uint64_t(TimerTrigger::expiration);
const uint64_t kCancel = uint64_t(TimerTrigger::cancel);

// The same number maps differently by kind. ECANCELED is Canceled for accept but unexpected for
// close and poll, and for a timer it is the value kCancel. EINTR is absorbed only by write and
// pwrite, and is unexpected for send and sendmsg. ETIME is a value for timer and for timer_remove.
const Row kRows[] = {
    value(T::accept, 0, 0),
    value(T::accept, 7, 7),
    error(T::accept, -ECANCELED, Error::Canceled),
    error(T::accept, -EAGAIN, Error::Again),
    unexpected(T::accept, -EMFILE),

    value(T::close, 0, 0),
    unexpected(T::close, -ECANCELED),
    unexpected(T::close, -EBADF),

    value(T::connect, 0, 0),
    error(T::connect, -ETIMEDOUT, Error::TimedOut),
    error(T::connect, -ECONNREFUSED, Error::ConnectionRefused),
    error(T::connect, -EHOSTUNREACH, Error::HostUnreachable),
    error(T::connect, -ECANCELED, Error::Canceled),
    unexpected(T::connect, -ENETUNREACH),

    value(T::poll, 1, 0),
    unexpected(T::poll, -ECANCELED),

    value(T::recv, 8192, 8192),
    value(T::recv, 3, 3),
    error(T::recv, 0, Error::EOF_),
    value(T::recv, 0, 0, Target::slice0),
    error(T::recv, 0, Error::EOF_, Target::array),
    error(T::recv, -ECONNRESET, Error::ConnectionResetByPeer),
    error(T::recv, -ECANCELED, Error::Canceled),
    unexpected(T::recv, -EAGAIN),
    value(T::read, 5, 5),
    error(T::read, 0, Error::EOF_),
    value(T::read, 0, 0, Target::slice0),
    error(T::read, 0, Error::EOF_, Target::array),
    error(T::read, -ECONNRESET, Error::ConnectionResetByPeer),
    unexpected(T::read, -EIO),
    value(T::pread, 5, 5),
    error(T::pread, 0, Error::EOF_),
    value(T::pread, 0, 0, Target::slice0),
    error(T::pread, 0, Error::EOF_, Target::array),
    error(T::pread, -ECANCELED, Error::Canceled),
    value(T::recvmsg, 3, 3),
    error(T::recvmsg, 0, Error::EOF_),
    error(T::recvmsg, -ECONNRESET, Error::ConnectionResetByPeer),
    error(T::recvmsg, -ECANCELED, Error::Canceled),
    unexpected(T::recvmsg, -EAGAIN),

    value(T::send, 5, 5),
    value(T::send, 0, 0),
    error(T::send, -ECANCELED, Error::Canceled),
    error(T::send, -EPIPE, Error::BrokenPipe),
    error(T::send, -ECONNRESET, Error::ConnectionResetByPeer),
    unexpected(T::send, -EINTR),
    value(T::sendmsg, 5, 5),
    error(T::sendmsg, -EPIPE, Error::BrokenPipe),
    error(T::sendmsg, -ECONNRESET, Error::ConnectionResetByPeer),
    error(T::sendmsg, -ECANCELED, Error::Canceled),
    unexpected(T::sendmsg, -EINTR),

    value(T::write, 5, 5),
    error(T::write, -ECANCELED, Error::Canceled),
    unexpected(T::write, -EPIPE),
    unexpected(T::write, -ECONNRESET),
    absorbed(T::write, -EINTR),
    value(T::pwrite, 5, 5),
    error(T::pwrite, -ECANCELED, Error::Canceled),
    unexpected(T::pwrite, -EPIPE),
    absorbed(T::pwrite, -EINTR),

    value(T::shutdown, 0, 0),
    error(T::shutdown, -ECANCELED, Error::Canceled),
    unexpected(T::shutdown, -ENOTCONN),

    value(T::timer, 0, kRequest),
    value(T::timer, -ETIME, kExpiration),
    value(T::timer, -ECANCELED, kCancel),
    unexpected(T::timer, -EINVAL),

    value(T::timer_remove, 0, 0),
    error(T::timer_remove, -ENOENT, Error::NotFound),
    error(T::timer_remove, -EBUSY, Error::ExpirationInProgress),
    value(T::timer_remove, -ETIME, 0),
    unexpected(T::timer_remove, -EINVAL),

    value(T::cancel, 0, 0),
    error(T::cancel, -ENOENT, Error::NotFound),
    error(T::cancel, -EALREADY, Error::ExpirationInProgress),
    unexpected(T::cancel, -EINVAL),
};

// LoopTest supplies a live 64-entry loop for invoke to receive; these tests call invoke directly
// and never add the completion.
class ResultDelivery : public test_support::LoopTest {};

TEST_F(ResultDelivery, EveryRowOfTheMapping) {
  // Indexed by the numeric kind. The check after the loop starts at 1, so kind 0 needs no row.
  bool kindSeen[kOperationTypeCount] = {};
  int index = 0;
  for (const Row& row : kRows) {
    // Several rows share both kind and res (recv with 0 appears three times, differing only in
    // target), so a failure message may need the row order as well.
    SCOPED_TRACE(std::string(tagName(row.kind)) + " res=" + std::to_string(row.res));
    kindSeen[int(row.kind)] = true;
    // A fresh Delivery per row, so `calls` starts at 0 and `result` carries nothing from the
    // previous row.
    Delivery d;
    // Alternate the answer: invoke must hand back whichever the callback gave.
    d.answer = index++ % 2 == 0 ? CallbackAction::disarm : CallbackAction::rearm;
    Completion c;
    arm(c, operationOf(row.kind, row.target), d);
    // Captures stderr only around invoke, so the report line belongs to this row alone.
    StderrCapture capture;
    CallbackAction action = c.invoke(loop(), row.res);
    std::string err = capture.finish();

    // Row::reported holds -res, so the line names the positive number.
    if (row.reported != 0) {
      EXPECT_TRUE(err.starts_with("unexpected errno: " + std::to_string(row.reported) + "\n"))
          << err;
      // The report must be followed by a stack trace whose first frame is marked "    #0 ".
      EXPECT_NE(err.find("    #0 "), std::string::npos) << "no stack trace after the line";
    } else {
      EXPECT_EQ(err, "");
    }
    // d.answer is ignored here: invoke answers rearm itself. The remaining checks are skipped
    // because d.result was never written.
    if (row.expect == Expect::absorbed) {
      EXPECT_EQ(action, CallbackAction::rearm);
      EXPECT_EQ(d.calls, 0);
      continue;
    }
    // ASSERT, so that a missing call stops the row before d.result is read.
    ASSERT_EQ(d.calls, 1);
    // Because d.answer alternates, a constant return value from invoke would fail on every other
    // row.
    EXPECT_EQ(action, d.answer);
    EXPECT_EQ(d.loop, &loop());
    EXPECT_EQ(d.completion, &c);
    EXPECT_EQ(d.result.type, row.kind);
    Seen s = seen(d.result);
    if (row.expect == Expect::value) {
      EXPECT_TRUE(s.ok) << errorName(s.error);
      EXPECT_EQ(s.value, row.value);
    } else {
      ASSERT_FALSE(s.ok);
      EXPECT_EQ(s.error, row.error) << errorName(s.error);
      EXPECT_TRUE(inErrorSet(row.kind, s.error)) << errorName(s.error);
    }
    // invoke leaves the completion's own fields alone.
    EXPECT_EQ(c.userdata, &d);
    EXPECT_EQ(c.callback, &test_support::recordCallback);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(c.flags.state, Completion::State::dead);
  }
  // Any kind numbered 1 or above with no row in kRows fails here.
  for (int k = 1; k < kOperationTypeCount; k++) {
    EXPECT_TRUE(kindSeen[k]) << "no row for " << tagName(OperationType(k));
  }
}

// Absorbing -EINTR leaves the operation untouched, so a rearm repeats the same write. The second
// invoke, with 5, reaches the callback, whose default answer is disarm.
TEST_F(ResultDelivery, AbsorbedWriteKeepsItsOperation) {
  Delivery d;
  Completion c;
  arm(c, operationOf(T::write, Target::slice8), d);
  // A copy, taken so that the fd and the buffer can be compared after invoke.
  Operation before = c.op;
  EXPECT_EQ(c.invoke(loop(), -EINTR), CallbackAction::rearm);
  EXPECT_EQ(d.calls, 0);
  EXPECT_EQ(c.op.type, T::write);
  EXPECT_EQ(c.op.write.fd, before.write.fd);
  EXPECT_EQ(c.op.write.buffer.bytes(), before.write.buffer.bytes());
  // The next attempt's result reaches the callback.
  EXPECT_EQ(c.invoke(loop(), 5), CallbackAction::disarm);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.result.write().value(), 5u);
}

// For every res, invoke moves reset into next (20 s 2 ns replacing 10 s 1 ns), empties reset, and
// answers rearm without calling the callback. A second -ETIME then arrives with no reset pending
// and is delivered as an expiration.
TEST_F(ResultDelivery, TimerWithResetStartsAgainForTheNewDeadline) {
  // Whatever the result, a pending reset is taken instead of a callback:
  // an expiry, a cancellation, an early count and an error alike.
  for (int32_t res : {-ETIME, -ECANCELED, 0, -EINVAL}) {
    SCOPED_TRACE(res);
    Delivery d;
    Completion c;
    Operation op = operationOf(T::timer, Target::slice8);
    // The deadline and the reset differ in both fields, so a partial copy would show.
    op.timer.next = {10, 1};
    op.timer.reset = __kernel_timespec{20, 2};
    arm(c, op, d);
    EXPECT_EQ(c.invoke(loop(), res), CallbackAction::rearm);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(c.op.timer.next.tv_sec, 20);
    EXPECT_EQ(c.op.timer.next.tv_nsec, 2);
    EXPECT_FALSE(c.op.timer.reset.has_value());

    // The default Delivery answer is disarm, and invoke passes it back.
    EXPECT_EQ(c.invoke(loop(), -ETIME), CallbackAction::disarm);
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.result.timer().value(), TimerTrigger::expiration);
  }
}

// A zero count is EOF_ unless the stored slice is empty. A positive count passes through as is:
// 100 on an 8-byte slice gives 100.
TEST_F(ResultDelivery, ReadResultLooksAtTheStoredSliceLength) {
  Completion c;
  // Set directly, without arm: no callback or userdata is needed for these calls.
  c.op = operationOf(T::recv, Target::slice0);
  EXPECT_EQ(c.readResult<T::recv>(0).value(), 0u);
  c.op = operationOf(T::recv, Target::slice8);
  EXPECT_EQ(c.readResult<T::recv>(0).error(), Error::EOF_);
  // A positive count is not compared with the buffer's length.
  EXPECT_EQ(c.readResult<T::recv>(100).value(), 100u);
  // recvmsg carries no buffer of its own here (its message pointer is null), and a zero count is
  // still EOF_.
  c.op = operationOf(T::recvmsg, Target::slice8);
  EXPECT_EQ(c.readResult<T::recvmsg>(0).error(), Error::EOF_);
}

using ResultDeliveryDeathTest = ResultDelivery;

// A default-built Completion is handed to invoke, which must end the process with this message
// instead of calling a callback.
TEST_F(ResultDeliveryDeathTest, NoopDeliveryIsAFault) {
  Completion c;
  EXPECT_DEATH(c.invoke(loop(), 0), "a noop completion was delivered");
}

}  // namespace
}  // namespace morvane
