#pragma once
// The other end of a loopback TCP connection, as the kernel knows it: the user who
// owns the peer's socket (every user of the machine shares loopback, so a server for
// one user must ask), and how much of what was sent the peer has taken.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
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

// The same from one line of /proc/net/tcp or /proc/net/tcp6: none when the line is
// not that socket's.
std::optional<uid_t> owner_in_proc_line(std::string_view line, const TcpEnds& socket);

// The same from the text of /proc/net/tcp or /proc/net/tcp6, read line by line from
// `table` up to the socket's line and no further (the tables of a busy machine are
// long, and the kernel writes each line as it is read).
std::optional<uid_t> owner_in_proc_table(std::istream& table, const TcpEnds& socket);

// Asks socket diagnostics for the owner of one socket, as `PeerOwners::from_diag`
// does of the kernel.
using DiagQuery = std::function<Owner(const TcpEnds& socket)>;

// Finds the owners of the sockets at the other end of accepted loopback connections.
// Holds one netlink socket for the asking; one thread at a time.
class PeerOwners {
 public:
  // `diag`: where socket diagnostics are asked; none for the kernel's, through netlink.
  explicit PeerOwners(DiagQuery diag = {});
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // Asks socket diagnostics once for `listener`, a listening socket of this process
  // that surely exists. Where they cannot find it (a kernel without the TCP handler
  // of socket diagnostics says "no such socket" of every socket) or cannot be asked,
  // owners are read from /proc/net/tcp and tcp6 from then on, and the answer says
  // why; none when socket diagnostics serve.
  std::optional<std::string> choose_road(int listener);
  bool reads_proc_tables() const { return proc_road_; }

  // The owner of the socket at the other end of the connected socket `fd`: asked of
  // the kernel's socket diagnostics (one exact lookup), or, on the /proc road or
  // where they fail, read from /proc/net/tcp and tcp6.
  Owner of_peer(int fd);

  // The owner of the socket with these ends, from one source each. `tables`: the
  // folder that holds the tables "tcp" and "tcp6".
  Owner from_diag(const TcpEnds& socket);
  static Owner from_proc(const TcpEnds& socket, const std::filesystem::path& tables = "/proc/net");

 private:
  Owner ask_kernel(const TcpEnds& socket);

  DiagQuery diag_;
  int netlink_ = -1;
  int netlink_error_ = 0;  // why there is no netlink socket
  std::uint32_t sequence_ = 0;
  bool proc_road_ = false;
};

// Bytes of what was sent on the TCP socket `fd` that its peer has acknowledged, that
// is taken into its receive buffer; it grows while the peer's reader takes data and
// stands still while that reader stalls. None when the kernel does not tell.
std::optional<std::uint64_t> bytes_acked(int fd);

}  // namespace sonavel::stream
