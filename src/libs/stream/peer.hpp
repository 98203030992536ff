#pragma once
// The other end of a loopback TCP connection, as the kernel knows it: the user who
// owns the peer's socket (every user of the machine shares loopback, so a server for
// one user must ask), and how much of what was sent the peer has taken.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonavel::stream {

// One IPv4 TCP connection as one of its two sockets sees it; addresses and ports in
// network byte order, as the socket calls give them.
struct TcpEnds {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;

  // The same connection as its other socket sees it.
  TcpEnds flipped() const { return {remote_addr, remote_port, local_addr, local_port}; }
  bool operator==(const TcpEnds&) const = default;
};

// The ends of the connected IPv4 socket `fd`; none when they cannot be read.
std::optional<TcpEnds> ends_of(int fd);

// What the kernel's socket table says of one socket: the uid that owns it, none when
// there is no such socket, or why the table could not be read.
using Owner = std::expected<std::optional<uid_t>, std::string>;

// From the netlink reply to a socket-diagnostics request for one TCP socket: the owner
// of the socket whose ends are exactly `socket` (an IPv6 socket speaking to IPv4
// through mapped addresses counts), none when the kernel found no such socket.
Owner owner_in_diag_reply(std::span<const std::byte> reply, const TcpEnds& socket);

// The same from the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> owner_in_proc_table(std::string_view table, const TcpEnds& socket);

// Finds the owners of the sockets at the other end of accepted loopback connections.
// Holds one netlink socket for the asking; one thread at a time.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The owner of the socket at the other end of the connected socket `fd`: asked of
  // the kernel's socket diagnostics (one exact lookup), or, where those cannot be
  // asked, read from /proc/net/tcp and tcp6.
  Owner of_peer(int fd);

  // The owner of the socket with these ends, from one source each.
  Owner from_diag(const TcpEnds& socket);
  static Owner from_proc(const TcpEnds& socket);

 private:
  int netlink_ = -1;
  std::uint32_t sequence_ = 0;
};

// Bytes of what was sent on the TCP socket `fd` that its peer has acknowledged, that
// is taken into its receive buffer; it grows while the peer's reader takes data and
// stands still while that reader stalls. None when the kernel does not tell.
std::optional<std::uint64_t> bytes_acked(int fd);

}  // namespace sonavel::stream
