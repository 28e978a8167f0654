// Error names shared by the whole program.
//
// Failures travel as values: every fallible operation returns
// `Outcome<T>` (a std::expected over the one `Error` enumeration).  Each
// operation documents the small subset of `Error` members it can produce;
// the enumeration itself is the union of every name the system uses, so
// a name means the same thing wherever it appears.
//
// Return trace: `raise(e)` starts a trace at the caller's source location
// and `MV_TRY(expr)` adds one location every time an error passes through
// it on its way out.  main prints the trace after its "error: " line.  The
// trace lives in a small fixed buffer (no allocation); when it is full,
// later locations are dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <string_view>

namespace morvane {

// X-macro: code name, printed name.  `EOF` is a libc macro, so its member
// is spelled `EOF_` while its name stays "EOF".
#define MORVANE_ERRORS(X)                                                   \
  X(OutOfMemory, "OutOfMemory")                                             \
  /* RESP codec */                                                          \
  X(InvalidInput, "InvalidInput")                                           \
  X(InvalidRespFormat, "InvalidRespFormat")                                 \
  X(UnexpectedEnd, "UnexpectedEnd")                                         \
  X(InvalidArrayLength, "InvalidArrayLength")                               \
  X(MissingCRLF, "MissingCRLF")                                             \
  X(InvalidBulkString, "InvalidBulkString")                                 \
  X(InvalidStringLength, "InvalidStringLength")                             \
  X(EncodingError, "EncodingError")                                         \
  X(DecodingError, "DecodingError")                                         \
  /* operation results */                                                   \
  X(Again, "Again")                                                         \
  X(Canceled, "Canceled")                                                   \
  X(Unexpected, "Unexpected")                                               \
  X(ExpirationInProgress, "ExpirationInProgress")                           \
  X(NotFound, "NotFound")                                                   \
  X(ConnectionRefused, "ConnectionRefused")                                 \
  X(HostUnreachable, "HostUnreachable")                                     \
  X(TimedOut, "TimedOut")                                                   \
  X(ConnectionResetByPeer, "ConnectionResetByPeer")                         \
  X(EOF_, "EOF")                                                            \
  X(BrokenPipe, "BrokenPipe")                                               \
  /* ring set-up */                                                         \
  X(TooManyEntries, "TooManyEntries")                                       \
  X(EntriesZero, "EntriesZero")                                             \
  X(EntriesNotPowerOfTwo, "EntriesNotPowerOfTwo")                           \
  X(ParamsOutsideAccessibleAddressSpace, "ParamsOutsideAccessibleAddressSpace") \
  X(ArgumentsInvalid, "ArgumentsInvalid")                                   \
  X(ProcessFdQuotaExceeded, "ProcessFdQuotaExceeded")                       \
  X(SystemFdQuotaExceeded, "SystemFdQuotaExceeded")                         \
  X(SystemResources, "SystemResources")                                     \
  X(PermissionDenied, "PermissionDenied")                                   \
  X(SystemOutdated, "SystemOutdated")                                       \
  X(AccessDenied, "AccessDenied")                                           \
  X(LockedMemoryLimitExceeded, "LockedMemoryLimitExceeded")                 \
  X(MemoryMappingNotSupported, "MemoryMappingNotSupported")                 \
  X(MappingAlreadyExists, "MappingAlreadyExists")                           \
  /* entering the kernel */                                                 \
  X(BufferInvalid, "BufferInvalid")                                         \
  X(CompletionQueueOvercommitted, "CompletionQueueOvercommitted")           \
  X(FileDescriptorInBadState, "FileDescriptorInBadState")                   \
  X(FileDescriptorInvalid, "FileDescriptorInvalid")                         \
  X(OpcodeNotSupported, "OpcodeNotSupported")                               \
  X(RingShuttingDown, "RingShuttingDown")                                   \
  X(SignalInterrupt, "SignalInterrupt")                                     \
  X(SubmissionQueueEntryInvalid, "SubmissionQueueEntryInvalid")             \
  X(SubmissionQueueFull, "SubmissionQueueFull")                             \
  X(NestedRunsNotAllowed, "NestedRunsNotAllowed")                           \
  /* socket set-up */                                                       \
  X(AddressFamilyNotSupported, "AddressFamilyNotSupported")                 \
  X(ProtocolFamilyNotAvailable, "ProtocolFamilyNotAvailable")               \
  X(ProtocolNotSupported, "ProtocolNotSupported")                           \
  X(SocketTypeNotSupported, "SocketTypeNotSupported")                       \
  X(TimeoutTooBig, "TimeoutTooBig")                                         \
  X(AlreadyConnected, "AlreadyConnected")                                   \
  X(InvalidProtocolOption, "InvalidProtocolOption")                         \
  X(NoDevice, "NoDevice")                                                   \
  X(OperationNotSupported, "OperationNotSupported")                         \
  X(AddressInUse, "AddressInUse")                                           \
  X(AddressNotAvailable, "AddressNotAvailable")                             \
  X(SymLinkLoop, "SymLinkLoop")                                             \
  X(NameTooLong, "NameTooLong")                                             \
  X(FileNotFound, "FileNotFound")                                           \
  X(NotDir, "NotDir")                                                       \
  X(ReadOnlyFileSystem, "ReadOnlyFileSystem")                               \
  X(FileDescriptorNotASocket, "FileDescriptorNotASocket")                   \
  /* command line */                                                        \
  X(Incomplete, "Incomplete")                                               \
  X(InvalidCharacter, "InvalidCharacter")                                   \
  X(InvalidEnd, "InvalidEnd")                                               \
  X(NonCanonical, "NonCanonical")                                           \
  X(Overflow, "Overflow")

enum class Error : uint8_t {
#define MORVANE_ERROR_MEMBER(code, text) code,
  MORVANE_ERRORS(MORVANE_ERROR_MEMBER)
#undef MORVANE_ERROR_MEMBER
};

// The printed name of an error ("OutOfMemory", "EOF", ...).
std::string_view errorName(Error e);

template <class T>
using Outcome = std::expected<T, Error>;

// Return trace of the error currently travelling out of main.
class ErrorTrace {
 public:
  static constexpr size_t kCapacity = 32;

  static void begin(std::source_location at);
  static void add(std::source_location at);
  static size_t size();
  static std::source_location at(size_t i);
  static size_t dropped();
  // Writes "    at file:line: function\n" per recorded place to stderr.
  static void print();
};

// Starts a new return trace at the caller and gives the error as an
// unexpected value, ready to be returned from an Outcome function.
inline std::unexpected<Error> raise(
    Error e, std::source_location at = std::source_location::current()) {
  ErrorTrace::begin(at);
  return std::unexpected(e);
}

// Records that an error passed through `at` and gives it back.
inline std::unexpected<Error> propagate(
    Error e, std::source_location at = std::source_location::current()) {
  ErrorTrace::add(at);
  return std::unexpected(e);
}

}  // namespace morvane

// Evaluates an Outcome expression; on error, records this place in the
// return trace and returns the error from the enclosing function.  The
// value of a successful Outcome<T> (T not void) is the value of the macro.
#define MV_TRY(expr)                                                  \
  ({                                                                  \
    auto mv_try_outcome_ = (expr);                                    \
    if (!mv_try_outcome_.has_value())                                 \
      return ::morvane::propagate(mv_try_outcome_.error());           \
    std::move(mv_try_outcome_).value();                               \
  })
