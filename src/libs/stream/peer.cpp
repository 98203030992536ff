/*
 * Works out which user owns the socket at the far end of a loopback IPv4 TCP connection, and how
 * many sent bytes that peer has acknowledged. ends_of reads an accepted socket's two ends, and
 * of_peer flips them to describe the peer's socket. That socket is then looked up either by one
 * exact netlink request (ask_kernel, parsed by owner_in_diag_reply) or by scanning /proc/net/tcp
 * and tcp6 line by line. choose_road is meant to run once first: it probes with the process's own
 * listener, and its outcome in proc_road_ picks the source for every later of_peer.
 */
#include "libs/stream/peer.hpp"

// The kernel's own headers: glibc's <netinet/tcp.h> lacks the acknowledged-bytes count.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::stream {

namespace {

// An address as the kernel's tables write it: one IPv4 word, or four IPv6 words of
// which an IPv4-mapped address (::ffff:a.b.c.d) is the same IPv4 address.
bool same_address(std::span<const std::uint32_t> words, std::uint32_t ipv4) {
  // An unknown family passes zero words and never matches, so that message is skipped.
  if (words.size() == 1) return words[0] == ipv4;
  // The mapped prefix is two zero words, then a word whose bytes are 00 00 ff ff in memory, hence
  // htonl(0xffff).
  return words.size() == 4 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == ipv4;
}

}  // namespace

std::optional<TcpEnds> ends_of(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  // A socket of any family other than AF_INET on either end yields none.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET) {
    return std::nullopt;
  }
  return TcpEnds{local.sin_addr.s_addr, local.sin_port, remote.sin_addr.s_addr, remote.sin_port};
}

Owner owner_in_diag_reply(std::span<const std::byte> reply, const TcpEnds& socket) {
  // Each message copied out of the buffer, which need not be aligned.
  std::size_t at = 0;
  while (reply.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, reply.data() + at, sizeof h);
    // When a length is below the header size or runs past the bytes received, the rest is dropped
    // and the result is none.
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > reply.size() - at) break;  // cut off
    const auto payload = reply.subspan(at + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // Steps over the padded length, e.g. 70 becomes 72, capped so the last message's padding
    // cannot carry `at` past the end.
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), reply.size() - at);
    if (h.nlmsg_type == NLMSG_DONE) break;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (payload.size() < sizeof e) return std::unexpected("a truncated netlink error");
      std::memcpy(&e, payload.data(), sizeof e);
      // ENOENT is the kernel's "no such socket": an answer of none, not an error.
      if (e.error == -ENOENT) return std::nullopt;
      return std::unexpected(std::string("socket diagnostics: ") + std::strerror(-e.error));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg m;
    if (payload.size() < sizeof m) return std::unexpected("a truncated socket description");
    std::memcpy(&m, payload.data(), sizeof m);
    const std::size_t words = m.idiag_family == AF_INET ? 1 : m.idiag_family == AF_INET6 ? 4 : 0;
    if (same_address({m.id.idiag_src, words}, socket.local_addr) && m.id.idiag_sport == socket.local_port &&
        same_address({m.id.idiag_dst, words}, socket.remote_addr) && m.id.idiag_dport == socket.remote_port) {
      // The first message whose four ends all match decides.
      return static_cast<uid_t>(m.idiag_uid);
    }
  }
  // Reached on NLMSG_DONE, a cut-off message or no match.
  return std::nullopt;
}

std::optional<uid_t> owner_in_proc_line(std::string_view line, const TcpEnds& socket) {
  // "sl: local rem st tx:rx tr:when retrnsmt uid ...", an address written as its
  // 32-bit words in hexadecimal as they lie in memory, ":", the port in hexadecimal.
  auto parse_end = [](std::string_view text, std::uint32_t addr, std::uint16_t port) {
    const auto colon = text.find(':');
    // A colon at 8 marks one IPv4 word; at 32, four IPv6 words.
    if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < colon / 8; ++i) {
      auto [end, ec] = std::from_chars(text.data() + i * 8, text.data() + i * 8 + 8, words[i], 16);
      if (ec != std::errc() || end != text.data() + i * 8 + 8) return false;
    }
    unsigned number = 0;
    auto port_text = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), number, 16);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return false;
    // The table's port is in host order, so the stored port is converted: 1F90 is 8080.
    return same_address({words.data(), colon / 8}, addr) && number == ntohs(port);
  };
  // Keeps the first eight blank-separated fields. The table's heading line has no colon in field
  // 1, so it yields none.
  std::array<std::string_view, 8> fields;
  std::size_t n = 0, at = 0;
  while (n < fields.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    auto stop = line.find(' ', at);
    fields[n++] = line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
    at = stop;
  }
  if (n < fields.size() || !parse_end(fields[1], socket.local_addr, socket.local_port) ||
      !parse_end(fields[2], socket.remote_addr, socket.remote_port)) {
    return std::nullopt;
  }
  uid_t uid = 0;
  // Field 7 is the owning uid, in decimal.
  auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
  if (ec != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
  return uid;
}

std::optional<uid_t> owner_in_proc_table(std::istream& table, const TcpEnds& socket) {
  std::string line;
  while (std::getline(table, line)) {
    // Reading stops at the first matching line.
    if (auto uid = owner_in_proc_line(line, socket)) return uid;
  }
  return std::nullopt;
}

PeerOwners::PeerOwners(DiagQuery diag) : diag_(std::move(diag)) {
  // With an injected query no netlink socket is opened; from_diag never reaches ask_kernel.
  if (diag_) return;
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // Kept so ask_kernel can say why it cannot ask.
  if (netlink_ < 0) netlink_error_ = errno;
  if (netlink_ >= 0) {
    // The kernel answers while the request is sent; a bound wait only guards
    // against a reply that never comes.
    timeval limit{1, 0};
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<std::string> PeerOwners::choose_road(int listener) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // A listening socket's entry has a zero remote address and port, so those are asked for.
  Owner found = ::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.sin_family == AF_INET
                    ? from_diag({own.sin_addr.s_addr, own.sin_port, 0, 0})
                    : Owner(std::unexpected("the listener's address cannot be read"));
  // True for an error or a "not found"; stays false only when a uid came back.
  proc_road_ = !found || !*found;
  if (!found) return found.error();
  if (!*found) return "socket diagnostics cannot find the server's own listener";
  return std::nullopt;
}

Owner PeerOwners::of_peer(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::unexpected("the connection's addresses cannot be read");
  if (!proc_road_) {
    // The peer's socket sees our remote end as its local one.
    Owner owner = from_diag(ends->flipped());
    // Only an error falls through to the tables; a "no such socket" answer is returned as it is.
    if (owner) return owner;
  }
  return from_proc(ends->flipped());
}

Owner PeerOwners::from_diag(const TcpEnds& socket) { return diag_ ? diag_(socket) : ask_kernel(socket); }

Owner PeerOwners::ask_kernel(const TcpEnds& socket) {
  // The message names the errno that socket creation failed with.
  if (netlink_ < 0) return std::unexpected(std::string("socket diagnostics cannot be asked: ") + std::strerror(netlink_error_));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is searched.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_src[0] = socket.local_addr;
  message.request.id.idiag_sport = socket.local_port;
  message.request.id.idiag_dst[0] = socket.remote_addr;
  message.request.id.idiag_dport = socket.remote_port;
  // No cookie is given, so the match is by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A zero port id addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(std::string("socket diagnostics: ") + std::strerror(errno));

  alignas(nlmsghdr) std::array<std::byte, 8192> reply;
  for (;;) {
    // After the one-second receive timeout, recv fails and that failure is returned as an error.
    ssize_t got = ::recv(netlink_, reply.data(), reply.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("socket diagnostics: ") + std::strerror(errno));
    // A late reply to an earlier request is not this one's.
    if (static_cast<std::size_t>(got) >= sizeof(nlmsghdr) &&
        reinterpret_cast<const nlmsghdr*>(reply.data())->nlmsg_seq != sequence_) {
      continue;
    }
    // Only the first message's sequence number is checked.
    return owner_in_diag_reply({reply.data(), static_cast<std::size_t>(got)}, socket);
  }
}

Owner PeerOwners::from_proc(const TcpEnds& socket, const std::filesystem::path& tables) {
  // A connection to the server's IPv4 listener is in tcp, unless its other end is an
  // IPv6 socket speaking through a mapped address: tcp6 is read only when tcp has
  // no line for it. Read in large pieces: the kernel's work for each read is a good
  // part of the cost.
  std::vector<char> buffer(64 * 1024);
  bool read_any = false;
  // tcp6 is opened only when tcp has no matching line.
  for (const char* name : {"tcp", "tcp6"}) {
    std::ifstream in;
    // The buffer is installed before open, so both streams read in 64 KiB pieces through the one
    // shared buffer.
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(tables / name);
    // A table that cannot be opened is skipped; the error comes only when neither opens.
    if (!in) continue;
    read_any = true;
    if (auto uid = owner_in_proc_table(in, socket)) return *uid;
  }
  if (!read_any) return std::unexpected((tables / "tcp").string() + " cannot be read");
  return std::nullopt;
}

std::optional<std::uint64_t> bytes_acked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel may return a shorter tcp_info; the length check makes sure tcpi_bytes_acked was
  // actually filled.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace sonavel::stream
