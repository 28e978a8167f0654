/*
 * Turns the error number of each failed socket set-up call into a named Error, through one switch
 * per call. Numbers with one meaning for the caller share a name. Numbers that mean the program
 * misused its own socket go to impossible, which does not return. Every other number goes to
 * unexpectedErrno.
 */
#include "event_loop/watcher/socket_errors.h"

#include <cerrno>

#include "base/invariant.h"
#include "base/log.h"

namespace morvane {

namespace {

// The fault report names the mapping that met the number, not this helper.
[[noreturn]] void impossible(const char* reason,
                             std::source_location at = std::source_location::current()) {
  invariantFailed(reason, at);
}

}  // namespace

Error socketError(int err) {
  switch (err) {
    case EACCES: return Error::AccessDenied;
    case EAFNOSUPPORT: return Error::AddressFamilyNotSupported;
    // In socket's mapping EINVAL is a named error, not a fault as it is in setsockopt and bind.
    case EINVAL: return Error::ProtocolFamilyNotAvailable;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    // Both shortage numbers give SystemResources, so a caller cannot tell buffer space from
    // memory.
    case ENOBUFS:
    case ENOMEM: return Error::SystemResources;
    case EPROTONOSUPPORT: return Error::ProtocolNotSupported;
    case EPROTOTYPE: return Error::SocketTypeNotSupported;
    default: return unexpectedErrno(err);
  }
}

Error setsockoptError(int err) {
  switch (err) {
    case EDOM: return Error::TimeoutTooBig;
    case EISCONN: return Error::AlreadyConnected;
    case ENOPROTOOPT: return Error::InvalidProtocolOption;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EPERM: return Error::PermissionDenied;
    case ENODEV: return Error::NoDevice;
    case EOPNOTSUPP: return Error::OperationNotSupported;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    // impossible never returns, so these four cases need no return of their own.
    case EFAULT: impossible("setsockopt refused a socket of our own making");
    default: return unexpectedErrno(err);
  }
}

Error bindError(int err) {
  switch (err) {
    case EADDRINUSE: return Error::AddressInUse;
    case EADDRNOTAVAIL: return Error::AddressNotAvailable;
    case EAFNOSUPPORT: return Error::AddressFamilyNotSupported;
    // Both refusals, such as binding a port below 1024 without privilege, give AccessDenied.
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ELOOP: return Error::SymLinkLoop;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOENT: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case ENOTDIR: return Error::NotDir;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT: impossible("bind refused a socket or address of our own making");
    default: return unexpectedErrno(err);
  }
}

Error listenError(int err) {
  switch (err) {
    case EADDRINUSE: return Error::AddressInUse;
    case ENOTSOCK: return Error::FileDescriptorNotASocket;
    case EOPNOTSUPP: return Error::OperationNotSupported;
    // Only a closed or invalid descriptor aborts here; an open descriptor that is no socket was
    // named above.
    case EBADF: impossible("listen was given a descriptor that is not open");
    default: return unexpectedErrno(err);
  }
}

}  // namespace morvane
