// The named error sets of the event loop.
//
// Every error is a member of the one `Error` enumeration (base/error.h),
// so a name means the same value in every set.  An `ErrorSet` is a
// compile-time list of the members that one operation can produce; it
// exists to document that contract, and its `members` let tests check
// that an error belongs to it.  It holds no value itself.
#pragma once

#include <array>
#include <cstddef>

#include "base/error.h"

namespace morvane {

template <Error... Members>
struct ErrorSet {
  static constexpr std::array<Error, sizeof...(Members)> members{Members...};
};

// Errors of an operation's result, per kind.
using AcceptError = ErrorSet<Error::Again, Error::Canceled, Error::Unexpected>;
using CancelError = ErrorSet<Error::ExpirationInProgress, Error::NotFound, Error::Unexpected>;
using CloseError = ErrorSet<Error::Canceled, Error::Unexpected>;
using ConnectError = ErrorSet<Error::Canceled, Error::ConnectionRefused, Error::HostUnreachable,
                              Error::TimedOut, Error::Unexpected>;
using PollError = CloseError;
using ReadError =
    ErrorSet<Error::Canceled, Error::ConnectionResetByPeer, Error::EOF_, Error::Unexpected>;
using ShutdownError = CloseError;
using TimerError = ErrorSet<Error::Unexpected>;
using TimerRemoveError = CancelError;
using WriteError =
    ErrorSet<Error::BrokenPipe, Error::Canceled, Error::ConnectionResetByPeer, Error::Unexpected>;

// Errors of entering the kernel (`Loop::submit`).
using SubmitError =
    ErrorSet<Error::BufferInvalid, Error::CompletionQueueOvercommitted,
             Error::FileDescriptorInBadState, Error::FileDescriptorInvalid,
             Error::OpcodeNotSupported, Error::RingShuttingDown, Error::SignalInterrupt,
             Error::SubmissionQueueEntryInvalid, Error::SystemResources, Error::Unexpected>;

}  // namespace morvane
