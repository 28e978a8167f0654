// An IPv4 socket address: the address and port a listener binds, and the
// target of a connect operation.
//
// `Address` wraps the kernel's 16-byte `sockaddr_in` unchanged (family,
// port and address in network byte order, 8 bytes of zero padding), so a
// pointer to `in` is handed to the kernel as it is.  It is a plain value
// and owns nothing.
//
//   in: [ family u16 | port u16 (big endian) | addr 4 bytes | zero x8 ]
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace morvane {

struct Address {
  sockaddr_in in;

  // The address a.b.c.d:port from its four octets, in order.
  static Address initIp4(const uint8_t octets[4], uint16_t port) {
    Address a;
    std::memset(&a.in, 0, sizeof(a.in));
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
    std::memcpy(&a.in.sin_addr.s_addr, octets, 4);
    return a;
  }

  // The port in host byte order.
  uint16_t port() const { return ntohs(in.sin_port); }
  int family() const { return in.sin_family; }

  const sockaddr* any() const { return reinterpret_cast<const sockaddr*>(&in); }
  // The length of the address form of its family: 16 for IPv4.
  socklen_t socklen() const { return sizeof(sockaddr_in); }
};

static_assert(sizeof(Address) == 16, "an IPv4 address is the kernel's 16-byte record");

}  // namespace morvane
