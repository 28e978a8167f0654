#include "event_loop/backend/io_uring/completion.h"

#include <cerrno>
#include <climits>

#include "base/invariant.h"
#include "base/log.h"

namespace morvane {

namespace {

// The kernel hands back errors as negated error numbers.
int errnoOf(int32_t res) {
  invariant(res < 0 && res != INT32_MIN, "a kernel error result is a negated error number");
  return -res;
}

// An error number that the operation does not name: reported on standard
// error, then delivered as Unexpected.
std::unexpected<Error> unnamed(int err) { return raise(unexpectedErrno(err)); }

Outcome<int32_t> acceptResult(int32_t res) {
  if (res >= 0) return res;
  int err = errnoOf(res);
  if (err == ECANCELED) return raise(Error::Canceled);
  if (err == EAGAIN) return raise(Error::Again);
  return unnamed(err);
}

// close and poll: no error number is named.
Outcome<void> unnamedOnlyResult(int32_t res) {
  if (res >= 0) return {};
  return unnamed(errnoOf(res));
}

Outcome<void> connectResult(int32_t res) {
  if (res >= 0) return {};
  int err = errnoOf(res);
  if (err == ETIMEDOUT) return raise(Error::TimedOut);
  if (err == ECONNREFUSED) return raise(Error::ConnectionRefused);
  if (err == EHOSTUNREACH) return raise(Error::HostUnreachable);
  if (err == ECANCELED) return raise(Error::Canceled);
  return unnamed(err);
}

Outcome<size_t> sendResult(int32_t res) {
  if (res >= 0) return static_cast<size_t>(res);
  int err = errnoOf(res);
  if (err == ECANCELED) return raise(Error::Canceled);
  if (err == EPIPE) return raise(Error::BrokenPipe);
  if (err == ECONNRESET) return raise(Error::ConnectionResetByPeer);
  return unnamed(err);
}

// write and pwrite: a broken pipe or reset is not named for them, and an
// interrupted one never gets here (it is absorbed).
Outcome<size_t> writeResult(int32_t res) {
  if (res >= 0) return static_cast<size_t>(res);
  int err = errnoOf(res);
  if (err == ECANCELED) return raise(Error::Canceled);
  return unnamed(err);
}

Outcome<void> shutdownResult(int32_t res) {
  if (res >= 0) return {};
  int err = errnoOf(res);
  if (err == ECANCELED) return raise(Error::Canceled);
  return unnamed(err);
}

// The end of a timer is a success whatever ended it, except an unnamed
// error number.
Outcome<TimerTrigger> timerResult(int32_t res) {
  if (res >= 0) return TimerTrigger::request;
  int err = errnoOf(res);
  if (err == ETIME) return TimerTrigger::expiration;
  if (err == ECANCELED) return TimerTrigger::cancel;
  return unnamed(err);
}

Outcome<void> timerRemoveResult(int32_t res) {
  if (res >= 0) return {};
  int err = errnoOf(res);
  if (err == ENOENT) return raise(Error::NotFound);
  if (err == EBUSY) return raise(Error::ExpirationInProgress);
  if (err == ETIME) return {};
  return unnamed(err);
}

Outcome<void> cancelResult(int32_t res) {
  if (res >= 0) return {};
  int err = errnoOf(res);
  if (err == ENOENT) return raise(Error::NotFound);
  if (err == EALREADY) return raise(Error::ExpirationInProgress);
  return unnamed(err);
}

// A read of 0 bytes into a non-empty target means the other end has
// closed; only a slice of length 0 can legitimately take 0 bytes.
bool zeroIsEndOfStream(const ReadBuffer& buffer) {
  return !(buffer.tag == ReadBuffer::Tag::slice && buffer.as.slice.len == 0);
}

}  // namespace

Bytes tagName(Completion::State state) {
  switch (state) {
    case Completion::State::dead: return "dead";
    case Completion::State::active: return "active";
  }
  return {};
}

template <OperationType K>
Outcome<size_t> Completion::readResult(int32_t res) const {
  static_assert(K == OperationType::read || K == OperationType::pread ||
                    K == OperationType::recv || K == OperationType::recvmsg,
                "readResult serves the read kinds only");
  if (res > 0) return static_cast<size_t>(res);
  if (res == 0) {
    if constexpr (K == OperationType::recvmsg) {
      return raise(Error::EOF_);
    } else {
      const ReadBuffer& buffer = K == OperationType::read    ? op.read.buffer
                                 : K == OperationType::pread ? op.pread.buffer
                                                             : op.recv.buffer;
      if (zeroIsEndOfStream(buffer)) return raise(Error::EOF_);
      return size_t{0};
    }
  }
  int err = errnoOf(res);
  if (err == ECANCELED) return raise(Error::Canceled);
  if (err == ECONNRESET) return raise(Error::ConnectionResetByPeer);
  return unnamed(err);
}

template Outcome<size_t> Completion::readResult<OperationType::read>(int32_t) const;
template Outcome<size_t> Completion::readResult<OperationType::pread>(int32_t) const;
template Outcome<size_t> Completion::readResult<OperationType::recv>(int32_t) const;
template Outcome<size_t> Completion::readResult<OperationType::recvmsg>(int32_t) const;

// The two results that make the loop submit the same completion again
// without telling its callback.
bool Completion::absorbed(int32_t res) {
  if (op.type == OperationType::timer && op.timer.reset.has_value()) {
    // A new deadline is pending: the timer starts again instead of ending.
    op.timer.next = *op.timer.reset;
    op.timer.reset.reset();
    return true;
  }
  // An interrupted write is simply written again from its first byte.
  return (op.type == OperationType::write || op.type == OperationType::pwrite) && res == -EINTR;
}

Result Completion::resultOf(int32_t res) const {
  using T = OperationType;
  switch (op.type) {
    case T::noop:
      invariantFailed("a noop completion was delivered", std::source_location::current());
    case T::accept: return Result::of(T::accept, acceptResult(res));
    case T::close: return Result::of(T::close, unnamedOnlyResult(res));
    case T::connect: return Result::of(T::connect, connectResult(res));
    case T::poll: return Result::of(T::poll, unnamedOnlyResult(res));
    case T::read: return Result::of(T::read, readResult<T::read>(res));
    case T::pread: return Result::of(T::pread, readResult<T::pread>(res));
    case T::recv: return Result::of(T::recv, readResult<T::recv>(res));
    case T::recvmsg: return Result::of(T::recvmsg, readResult<T::recvmsg>(res));
    case T::send: return Result::of(T::send, sendResult(res));
    case T::sendmsg: return Result::of(T::sendmsg, sendResult(res));
    case T::shutdown: return Result::of(T::shutdown, shutdownResult(res));
    case T::pwrite: return Result::of(T::pwrite, writeResult(res));
    case T::write: return Result::of(T::write, writeResult(res));
    case T::timer: return Result::of(T::timer, timerResult(res));
    case T::timer_remove:
      return Result::of(T::timer_remove, timerRemoveResult(res));
    case T::cancel: return Result::of(T::cancel, cancelResult(res));
  }
  invariantFailed("a completion holds an operation of no known kind",
                  std::source_location::current());
}

CallbackAction Completion::invoke(Loop& loop, int32_t res) {
  if (absorbed(res)) return CallbackAction::rearm;
  return callback(userdata, &loop, this, resultOf(res));
}

}  // namespace morvane
