// The outcome of one operation, as a completion's raw callback receives it.
//
// `Result` is a tagged union over `OperationType`; its tag always equals
// the tag of the completion's operation.  Each kind holds either an error
// of its set (error_sets.h) or its success value, read through the
// accessor of that kind:
//
//   accept()                              Outcome<int32_t>       AcceptError, new descriptor
//   close(), poll(), shutdown()           Outcome<void>          CloseError
//   connect()                             Outcome<void>          ConnectError
//   read(), pread(), recv(), recvmsg()    Outcome<size_t>        ReadError, byte count
//   send(), sendmsg(), pwrite(), write()  Outcome<size_t>        WriteError, byte count
//   timer()                               Outcome<TimerTrigger>  TimerError
//   timer_remove(), cancel()              Outcome<void>          CancelError
//   noop                                  nothing (never delivered)
//
//   [ type u8 | failed u8 | error u8 | pad | value: fd i32 / count u64 / trigger ]
//
// A `Result` is built on the stack and passed by value; it is trivially
// copyable and owns nothing.  Reading a kind other than the one held is a
// fault of the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "base/invariant.h"
#include "event_loop/backend/io_uring/operation.h"

namespace morvane {

// Why a timer ended (a 2-bit value).
enum class TimerTrigger : uint8_t { request = 0, expiration = 1, cancel = 2 };

Bytes tagName(TimerTrigger trigger);

struct Result {
  OperationType type = OperationType::noop;
  bool failed = false;  // holds `error` instead of a value
  Error error = Error::Unexpected;
  union Value {
    int32_t fd;            // accept
    uint64_t count;        // read and write kinds
    TimerTrigger trigger;  // timer
  } value = {};

  // The result of kind `type` holding `outcome`; the value type must be
  // the one of that kind.
  template <class V>
  static Result of(OperationType type, const Outcome<V>& outcome) {
    invariant(valueFits<V>(type), "a result value of another kind's type");
    Result r;
    r.type = type;
    if (!outcome) {
      r.failed = true;
      r.error = outcome.error();
    } else if constexpr (std::is_same_v<V, int32_t>) {
      r.value.fd = *outcome;
    } else if constexpr (std::is_same_v<V, size_t>) {
      r.value.count = *outcome;
    } else if constexpr (std::is_same_v<V, TimerTrigger>) {
      r.value.trigger = *outcome;
    }
    return r;
  }

  Outcome<int32_t> accept() const { return as<int32_t>(OperationType::accept); }
  Outcome<void> close() const { return as<void>(OperationType::close); }
  Outcome<void> connect() const { return as<void>(OperationType::connect); }
  Outcome<void> poll() const { return as<void>(OperationType::poll); }
  Outcome<size_t> read() const { return as<size_t>(OperationType::read); }
  Outcome<size_t> pread() const { return as<size_t>(OperationType::pread); }
  Outcome<size_t> recv() const { return as<size_t>(OperationType::recv); }
  Outcome<size_t> send() const { return as<size_t>(OperationType::send); }
  Outcome<size_t> sendmsg() const { return as<size_t>(OperationType::sendmsg); }
  Outcome<size_t> recvmsg() const { return as<size_t>(OperationType::recvmsg); }
  Outcome<void> shutdown() const { return as<void>(OperationType::shutdown); }
  Outcome<size_t> pwrite() const { return as<size_t>(OperationType::pwrite); }
  Outcome<size_t> write() const { return as<size_t>(OperationType::write); }
  Outcome<TimerTrigger> timer() const { return as<TimerTrigger>(OperationType::timer); }
  Outcome<void> timer_remove() const { return as<void>(OperationType::timer_remove); }
  Outcome<void> cancel() const { return as<void>(OperationType::cancel); }

  // The success value type of each kind.
  template <class V>
  static constexpr bool valueFits(OperationType type) {
    using T = OperationType;
    switch (type) {
      case T::noop: return false;
      case T::accept: return std::is_same_v<V, int32_t>;
      case T::read:
      case T::pread:
      case T::recv:
      case T::recvmsg:
      case T::send:
      case T::sendmsg:
      case T::pwrite:
      case T::write: return std::is_same_v<V, size_t>;
      case T::timer: return std::is_same_v<V, TimerTrigger>;
      default: return std::is_void_v<V>;
    }
  }

 private:
  template <class V>
  Outcome<V> as(OperationType kind) const {
    invariant(type == kind, "a result was read as another kind than the one it holds");
    if (failed) return std::unexpected(error);
    if constexpr (std::is_same_v<V, int32_t>) {
      return value.fd;
    } else if constexpr (std::is_same_v<V, size_t>) {
      return static_cast<size_t>(value.count);
    } else if constexpr (std::is_same_v<V, TimerTrigger>) {
      return value.trigger;
    } else {
      return {};
    }
  }
};

static_assert(std::is_trivially_copyable_v<Result>, "a Result is passed by value");

}  // namespace morvane
