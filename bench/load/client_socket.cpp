/*
 * Opens client TCP connections by resolving the host and trying each resolved address until one
 * connects, sends each request with a single non-blocking send, and reads exactly one reply
 * through a ReplyParser, with poll bounded by a deadline. The reply reader resets the parser and
 * the reply string itself, so a caller can reuse both from request to request. hasUnreadInput only
 * polls and never reads, so a caller can look for stray bytes or a close between requests.
 */
#include "bench/load/client_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvane::load {

namespace {

// The millisecond timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
// The same value bounds both sends and receives.
bool setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Returns a connected descriptor, or -1 with `why` set; once the socket exists, every failure path
// closes it before returning.
int connectTo(const addrinfo* ai, const std::string& where, std::chrono::milliseconds timeout,
              std::string& why) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // The options are set before connect, so that the timeouts are already in place for the connect
  // itself.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || !setTimeouts(fd, timeout)) {
    why = std::string("setsockopt: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    why = "connect to " + where + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
               std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // AF_UNSPEC lets IPv4 and IPv6 results both come back; the port goes in as a decimal service
  // string.
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = "address " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the addresses in resolver order and stops at the first that connects; when every attempt
  // fails, `why` holds the last address's reason, because each attempt overwrites it.
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = connectTo(ai, host + ":" + std::to_string(port), timeout, why);
  }
  freeaddrinfo(found);
  return fd;
}

bool sendRequest(int fd, std::string_view request, std::string& why) {
  // MSG_DONTWAIT keeps a full send buffer from blocking, so a partial take is reported at once.
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
  ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(request.size())) return true;
  if (sent < 0) {
    why = std::string("send: ") + std::strerror(errno);
  } else {
    why = "send took " + std::to_string(sent) + " of " + std::to_string(request.size()) +
          " bytes; the request would arrive split";
  }
  return false;
}

bool receiveReply(int fd, ReplyParser& parser, Clock::time_point deadline, std::string& reply,
                  std::string& why) {
  char buffer[16384];
  parser.reset();
  reply.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Truncated milliseconds plus one keep poll from waking before the deadline (2.7 ms left waits
    // 3 ms). Once the deadline has passed, a zero timeout still picks up data already waiting.
    int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
    if (ready == 0) {
      why = "no complete reply in time";
      return false;
    }
    // A failed poll goes down the recv error path, so `why` carries poll's errno.
    ssize_t got = ready < 0 ? -1 : recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      why = got == 0 ? "server closed the connection" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(got));
    std::size_t used = 0;
    ReplyParser::Status s = parser.feed(bytes, used);
    // Only the bytes the parser consumed are kept.
    reply.append(bytes.substr(0, used));
    if (s == ReplyParser::Status::malformed) {
      why = "malformed reply: " + parser.problem();
      return false;
    }
    if (s == ReplyParser::Status::complete) {
      // An unconsumed remainder after a complete reply is more than this one request could have
      // produced.
      if (used == bytes.size()) return true;
      why = "bytes after the reply, although no other request was in flight";
      return false;
    }
  }
}

bool hasUnreadInput(int fd) {
  // A zero timeout only checks and never waits; POLLIN readiness also covers an orderly close by
  // the peer.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace morvane::load
