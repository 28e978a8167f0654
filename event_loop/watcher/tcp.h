// The TCP stream watcher: the typed face of the event loop for one TCP
// socket.
//
// `TCPStream` is a plain value holding a socket descriptor; it is copied
// freely (every callback receives its own copy) and owns nothing: no
// operation closes the descriptor implicitly, only a completed `close` or
// a `closeNow`.
//
// Three kinds of operation:
//   set-up    `init`, `bind`, `listen`: plain blocking system calls made
//             before the loop runs; errors come back by name at once.  The
//             socket is close-on-exec and stays blocking, since all waiting
//             is done by the ring.
//   at once   `setNoDelay`, `shutdownNow`, `closeNow`: system calls on a
//             connected stream that take effect before they return, for
//             the moments when waiting for the ring would be wrong.  They
//             report nothing (see each).
//   arming    `accept` (here), `read`, `write`, `close` (stream.h): they
//             fill the caller's completion and add it to the loop; the
//             typed callback later receives the outcome.
//
// Accepted sockets are close-on-exec and blocking too.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/error.h"
#include "event_loop/backend/io_uring/loop.h"
#include "event_loop/loop/address.h"
#include "event_loop/watcher/common.h"
#include "event_loop/watcher/stream.h"

namespace morvane {

struct TCPStream : Readable<TCPStream>, Writeable<TCPStream>, Closeable<TCPStream> {
  int32_t fd = -1;

  // Opens a stream socket of the address's family, close-on-exec and
  // blocking.  Errors: AccessDenied, AddressFamilyNotSupported,
  // ProtocolFamilyNotAvailable, ProcessFdQuotaExceeded,
  // SystemFdQuotaExceeded, SystemResources, ProtocolNotSupported,
  // SocketTypeNotSupported, Unexpected.
  static Outcome<TCPStream> init(const Address& addr);

  // Wraps a descriptor; no system call.
  static TCPStream initFd(int32_t fd) {
    TCPStream stream;
    stream.fd = fd;
    return stream;
  }

  // Sets SO_REUSEADDR to 1, then binds to `addr`; when setsockopt fails,
  // bind is not attempted.  After a failure the socket stays open and
  // owned by the caller.  Errors: those of setsockopt (TimeoutTooBig,
  // AlreadyConnected, InvalidProtocolOption, SystemResources,
  // PermissionDenied, NoDevice, OperationNotSupported) and of bind
  // (AddressInUse, AddressNotAvailable, AddressFamilyNotSupported,
  // AccessDenied, SymLinkLoop, NameTooLong, FileNotFound, SystemResources,
  // NotDir, ReadOnlyFileSystem), and Unexpected.
  Outcome<void> bind(const Address& addr) const;

  // Listens with `backlog` (at most 2^31 - 1).  Errors: AddressInUse,
  // FileDescriptorNotASocket, OperationNotSupported, Unexpected.
  Outcome<void> listen(uint32_t backlog) const;

  // Sends each write as soon as it is queued instead of holding small
  // ones back until the peer acknowledges earlier data (TCP_NODELAY).
  // Nothing is reported: on a connected TCP socket the option cannot be
  // refused, and a stream without it still delivers every byte, later.
  void setNoDelay() const;

  // Ends both directions of the connection now (SHUT_RDWR); the
  // descriptor stays open.  A receive or send in flight on it, however
  // long it would have waited for the peer, completes at once (a receive
  // with the end of the stream, a send with BrokenPipe).  Nothing is
  // reported: a connection the peer has already reset has no direction
  // left to end.
  void shutdownNow() const;

  // Closes the descriptor now, outside the ring, for a socket that no
  // completion refers to (one accepted and then turned away).  Nothing is
  // reported: the descriptor is released even when close gives an error.
  void closeNow() const;

  template <class Userdata>
  using AcceptCallback = CallbackAction (*)(Userdata*, Loop*, Completion*, Outcome<TCPStream>);

  // Calls `cb(userdata, loop, completion, the accepted stream or error)`.
  template <class Userdata, AcceptCallback<Userdata> cb>
  struct AcceptAdapter {
    static CallbackAction callback(void* ud, Loop* loop, Completion* completion, Result r) {
      Outcome<int32_t> accepted = r.accept();
      Outcome<TCPStream> result =
          accepted ? Outcome<TCPStream>(initFd(*accepted)) : std::unexpected(accepted.error());
      return cb(userdataValue<Userdata>(ud), loop, completion, result);
    }
  };

  // One accept on this listening socket; the new socket is close-on-exec.
  // A `rearm` accepts again on the same completion.  The kernel writes the
  // peer's address into the completion's operation; nothing reads it.
  template <class Userdata, AcceptCallback<Userdata> cb>
  void accept(Loop* loop, Completion* c, Userdata* userdata) const {
    c->op.type = OperationType::accept;
    c->op.accept = Operation::Accept{};
    c->op.accept.socket = fd;
    c->op.accept.addr_size = sizeof(c->op.accept.addr);
    c->op.accept.flags = SOCK_CLOEXEC;
    armCompletion(loop, c, userdataOpaque(userdata), &AcceptAdapter<Userdata, cb>::callback);
  }
};

static_assert(sizeof(TCPStream) == sizeof(int32_t), "a TCPStream is its descriptor only");

}  // namespace morvane
