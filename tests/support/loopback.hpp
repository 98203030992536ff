#pragma once
// A client socket to a server on 127.0.0.1, for tests and benchmarks of our servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace sonavel::testing {

namespace detail {

// Connects `fd` to `addr`; the descriptor, or -1 (and `fd` closed).
inline int connect_socket(int fd, const sockaddr* addr, socklen_t len, int timeout_s) {
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  if (timeout_s > 0) {
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace detail

// Connected descriptor, or -1. `rcvbuf` > 0 sets the receive buffer (slow readers);
// `timeout_s` > 0 bounds every receive.
inline int connect_loopback(std::uint16_t port, int rcvbuf = 0, int timeout_s = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return detail::connect_socket(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout_s);
}

// The same from an IPv6 socket, through the IPv4-mapped address ::ffff:127.0.0.1.
inline int connect_loopback_mapped(std::uint16_t port, int timeout_s = 0) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr.s6_addr[10] = addr.sin6_addr.s6_addr[11] = 0xff;
  addr.sin6_addr.s6_addr[12] = 127;
  addr.sin6_addr.s6_addr[15] = 1;
  return detail::connect_socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0),
                                reinterpret_cast<const sockaddr*>(&addr), sizeof addr, timeout_s);
}

}  // namespace sonavel::testing
