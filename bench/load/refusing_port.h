// Test support: a loopback port where nothing listens, for as long as the
// test needs it.
//
// A port that was free a moment ago may be taken by a suite running beside
// this one, and a connect meant to be refused then reaches that suite's
// server.  RefusingPort holds a TCP socket bound to 127.0.0.1 on a port of
// the kernel's choosing and never listens on it: a connect there is
// refused, and no other socket can bind the port (the held socket does not
// set SO_REUSEADDR, which a second bind would need on both sockets).  It
// owns the socket and closes it when destroyed.
#pragma once

#include <cstdint>

namespace morvane::load {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // False when no socket could be bound; port() is then 0.
  bool held() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace morvane::load
