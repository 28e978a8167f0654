#include "event_loop/watcher/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/invariant.h"
#include "event_loop/watcher/socket_errors.h"

namespace morvane {

Outcome<TCPStream> TCPStream::init(const Address& addr) {
  // Blocking on purpose: the socket is never read or written outside the
  // ring, which does all the waiting.
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return raise(socketError(errno));
  return initFd(fd);
}

Outcome<void> TCPStream::bind(const Address& addr) const {
  // Reuse is allowed before every bind, so a restarted server can take
  // its port back while old connections linger in TIME_WAIT.
  int32_t one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return raise(setsockoptError(errno));
  }
  if (::bind(fd, addr.any(), addr.socklen()) != 0) return raise(bindError(errno));
  return {};
}

Outcome<void> TCPStream::listen(uint32_t backlog) const {
  invariant(backlog <= INT32_MAX, "a listen backlog is a 31-bit number");
  if (::listen(fd, static_cast<int>(backlog)) != 0) return raise(listenError(errno));
  return {};
}

void TCPStream::setNoDelay() const {
  int32_t one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void TCPStream::shutdownNow() const { (void)::shutdown(fd, SHUT_RDWR); }

void TCPStream::closeNow() const { (void)::close(fd); }

}  // namespace morvane
