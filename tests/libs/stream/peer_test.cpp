// Finding the owner of the socket at the other end of a loopback connection: the
// kernel's two tables read from made-up replies (other users' sockets need no other
// user), then both asked about real connections of this process.
#include "libs/stream/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::stream {
namespace {

const uid_t kMe = ::getuid();
const uid_t kOther = kMe == 65534 ? 1000 : 65534;

// The client's socket of a connection from 127.0.0.1:40000 to 127.0.0.2:8123.
const TcpEnds kClient{htonl(0x7f000001), htons(40000), htonl(0x7f000002), htons(8123)};

// ------------------------------------------------------------------ netlink replies

// One netlink message: its header, then `payload`.
template <class Payload>
std::vector<std::byte> netlink_message(std::uint16_t type, const Payload& payload) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(sizeof payload);
  h.nlmsg_type = type;
  std::vector<std::byte> out(NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &payload, sizeof payload);
  return out;
}

std::vector<std::byte> diag_message(int family, const TcpEnds& ends, uid_t uid) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<std::uint8_t>(family);
  m.idiag_uid = uid;
  m.id.idiag_sport = ends.local_port;
  m.id.idiag_dport = ends.remote_port;
  if (family == AF_INET) {
    m.id.idiag_src[0] = ends.local_addr;
    m.id.idiag_dst[0] = ends.remote_addr;
  } else {  // IPv4-mapped: ::ffff:a.b.c.d
    m.id.idiag_src[2] = m.id.idiag_dst[2] = htonl(0xffff);
    m.id.idiag_src[3] = ends.local_addr;
    m.id.idiag_dst[3] = ends.remote_addr;
  }
  return netlink_message(SOCK_DIAG_BY_FAMILY, m);
}

std::vector<std::byte> diag_error(int err) {
  nlmsgerr e{};
  e.error = -err;
  return netlink_message(NLMSG_ERROR, e);
}

// ------------------------------------------------------------------ /proc/net/tcp

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One line as the kernel writes it: addresses as their words in memory, in hex.
std::string proc_line(const TcpEnds& ends, uid_t uid, bool mapped = false) {
  auto address = [mapped](std::uint32_t addr) {
    return mapped ? fmt::format("0000000000000000{:08X}{:08X}", htonl(0xffff), addr) : fmt::format("{:08X}", addr);
  };
  return fmt::format("   3: {}:{:04X} {}:{:04X} 01 00000000:00000000 00:00000000 00000000 {:>5}        0 4242 1 0 20 4 30 10 -1\n",
                     address(ends.local_addr), ntohs(ends.local_port), address(ends.remote_addr), ntohs(ends.remote_port),
                     uid);
}

TEST(PeerOwner, ReadFromTheKernelsTables) {
  const TcpEnds server = kClient.flipped();
  TcpEnds other_port = kClient;
  other_port.local_port = htons(40001);
  TcpEnds listener{htonl(0x7f000001), htons(40000), 0, 0};

  struct DiagCase {
    std::string name;
    std::vector<std::byte> reply;
    std::optional<uid_t> owner;
  };
  auto two = [](std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<DiagCase> diag = {
      {"same user", diag_message(AF_INET, kClient, kMe), kMe},
      {"other user", diag_message(AF_INET, kClient, kOther), kOther},
      {"other user, IPv6 socket", diag_message(AF_INET6, kClient, kOther), kOther},
      {"absent", diag_error(ENOENT), std::nullopt},
      {"the other end's socket", diag_message(AF_INET, server, kMe), std::nullopt},
      {"another port", diag_message(AF_INET, other_port, kMe), std::nullopt},
      {"a listener on the port", diag_message(AF_INET, listener, kMe), std::nullopt},
      {"after another socket", two(diag_message(AF_INET, server, kMe), diag_message(AF_INET, kClient, kOther)), kOther},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : diag) {
    SCOPED_TRACE("netlink: " + c.name);
    Owner owner = owner_in_diag_reply(c.reply, kClient);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, c.owner);
  }
  Owner refused = owner_in_diag_reply(diag_error(EPERM), kClient);
  EXPECT_FALSE(refused) << "an error other than no such socket is not an answer";
  auto cut = diag_message(AF_INET, kClient, kMe);
  cut.resize(cut.size() - 8);
  EXPECT_EQ(owner_in_diag_reply(cut, kClient), Owner(std::nullopt)) << "a cut message is not read";

  struct ProcCase {
    std::string name;
    std::string table;
    std::optional<uid_t> owner;
  };
  const std::vector<ProcCase> proc = {
      {"same user", std::string(kHeader) + proc_line(server, 0) + proc_line(kClient, kMe), kMe},
      {"other user", std::string(kHeader) + proc_line(kClient, kOther) + proc_line(server, kMe), kOther},
      {"other user, tcp6", std::string(kHeader) + proc_line(kClient, kOther, true), kOther},
      {"absent", std::string(kHeader) + proc_line(server, kMe) + proc_line(other_port, kMe), std::nullopt},
      {"a listener on the port", std::string(kHeader) + proc_line(listener, kMe), std::nullopt},
      {"header only", std::string(kHeader), std::nullopt},
      {"malformed lines", std::string(kHeader) + "   0: 0100007F\n\n   1: zz:zz zz:zz 01 x x x 7\n" + proc_line(kClient, kOther),
       kOther},
  };
  for (const auto& c : proc) {
    SCOPED_TRACE("/proc/net/tcp: " + c.name);
    std::istringstream table(c.table);
    EXPECT_EQ(owner_in_proc_table(table, kClient), c.owner);
  }
}

// The kernel writes /proc/net/tcp as it is read, and on a busy machine it is long:
// the reader takes lines up to the socket's and stops there.
TEST(PeerOwner, ReadsATableOnlyUpToTheSocketsLine) {
  TcpEnds someone = kClient;
  std::string others;
  for (int i = 0; i < 20000; ++i) {
    someone.local_port = htons(static_cast<std::uint16_t>(20000 + i));
    others += proc_line(someone, kOther);
  }
  const std::string head = std::string(kHeader) + proc_line(kClient.flipped(), kMe) + proc_line(kClient, kOther);
  std::istringstream early(head + others);
  EXPECT_EQ(owner_in_proc_table(early, kClient), kOther);
  EXPECT_EQ(early.tellg(), static_cast<std::streamoff>(head.size())) << "read past the socket's line";

  std::istringstream late(std::string(kHeader) + others + proc_line(kClient, kMe));
  EXPECT_EQ(owner_in_proc_table(late, kClient), kMe);
  std::istringstream absent(std::string(kHeader) + others);
  EXPECT_EQ(owner_in_proc_table(absent, kClient), std::nullopt);
  EXPECT_TRUE(absent.eof());
}

// The same on the road's own reads: tcp is read up to the socket's line and no
// further, and tcp6 only when tcp holds no line of the socket. Each table here goes on
// for megabytes after the line that answers.
TEST(PeerOwner, TheProcRoadReadsOnlyUpToTheSocketsLine) {
  TcpEnds someone = kClient;
  std::string others;
  for (int i = 0; i < 20000; ++i) {
    someone.local_port = htons(static_cast<std::uint16_t>(20000 + i));
    others += proc_line(someone, kOther);
  }
  const std::string header(kHeader);
  const std::uint64_t whole = others.size();
  struct Case {
    std::string name;
    std::optional<std::string> tcp, tcp6;  // none: no such table
    Owner owner;
    std::uint64_t most_read;
  };
  sonavel::testing::TempDir dir;
  const std::vector<Case> cases = {
      {"in tcp", header + proc_line(kClient, kMe) + others, header + others + proc_line(kClient, kOther, true), kMe,
       whole / 8},
      {"in tcp6 alone", header + proc_line(kClient.flipped(), kMe), header + proc_line(kClient, kOther, true) + others,
       kOther, whole / 8},
      {"in neither", header + others, header + others, std::nullopt, 3 * whole},
      {"no tcp", std::nullopt, header + proc_line(kClient, kOther, true), kOther, whole / 8},
      {"no tables", std::nullopt, std::nullopt, Owner(std::unexpected((dir / "no tables" / "tcp").string() + " cannot be read")),
       whole / 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tables = dir / c.name;
    std::filesystem::create_directories(tables);
    if (c.tcp) dir.write(std::filesystem::path(c.name) / "tcp", *c.tcp);
    if (c.tcp6) dir.write(std::filesystem::path(c.name) / "tcp6", *c.tcp6);
    const auto before = sonavel::testing::bytes_read_by_thread();
    EXPECT_EQ(PeerOwners::from_proc(kClient, tables), c.owner);
    EXPECT_LE(sonavel::testing::bytes_read_by_thread() - before, c.most_read) << "bytes read of tables " << whole << " long";
  }
}

// A loopback listener of this process with two connections to it: one from an IPv4
// socket, one from an IPv6 socket through the mapped address ::ffff:127.0.0.1 (whose
// line is in tcp6). `accepted` are the server's sockets.
struct RealConnections {
  int listener = -1;
  std::vector<int> clients, accepted;

  RealConnections() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    clients.push_back(sonavel::testing::connect_loopback(ntohs(addr.sin_port)));
    clients.push_back(sonavel::testing::connect_loopback_mapped(ntohs(addr.sin_port)));
    for (int client : clients) {
      if (client >= 0) accepted.push_back(::accept(listener, nullptr, nullptr));
    }
  }
  ~RealConnections() {
    for (int fd : clients) ::close(fd);
    for (int fd : accepted) ::close(fd);
    ::close(listener);
  }
  bool ok() const {
    return accepted.size() == 2 && std::all_of(accepted.begin(), accepted.end(), [](int fd) { return fd >= 0; });
  }
};

TEST(PeerOwner, FindsThisProcessAsTheOwnerOfARealConnectionInBothTables) {
  RealConnections real;
  ASSERT_TRUE(real.ok());
  PeerOwners owners;
  for (std::size_t i = 0; i < real.accepted.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "IPv4 client" : "IPv4-mapped IPv6 client");
    const int server = real.accepted[i];
    auto ends = ends_of(server);
    ASSERT_TRUE(ends);
    EXPECT_EQ(owners.of_peer(server), Owner(kMe));
    EXPECT_EQ(owners.from_diag(ends->flipped()), Owner(kMe));
    EXPECT_EQ(PeerOwners::from_proc(ends->flipped()), Owner(kMe));
    TcpEnds nobody = ends->flipped();
    nobody.local_port = htons(static_cast<std::uint16_t>(ntohs(nobody.local_port) ^ 1));
    EXPECT_EQ(owners.from_diag(nobody), Owner(std::nullopt));
    EXPECT_EQ(PeerOwners::from_proc(nobody), Owner(std::nullopt));
  }
  EXPECT_EQ(ends_of(real.clients[0]), ends_of(real.accepted[0])->flipped());
  EXPECT_FALSE(owners.of_peer(real.listener)) << "a socket without a peer";
}

// Socket diagnostics are asked once, of the listener, whether they find a socket at
// all; where they do not (a kernel without their TCP handler says "no such socket" of
// every socket) or cannot be asked, every lookup reads /proc/net/tcp and tcp6.
TEST(PeerOwner, ReadsTheProcTablesWhereSocketDiagnosticsCannotFindTheServersOwnListener) {
  struct Case {
    std::string name;
    DiagQuery diag;  // none: the kernel's
    std::optional<std::string> why;
  };
  const std::vector<Case> cases = {
      {"the kernel", {}, std::nullopt},
      {"no such socket", [](const TcpEnds&) { return Owner(std::nullopt); },
       "socket diagnostics cannot find the server's own listener"},
      {"cannot be asked", [](const TcpEnds&) { return Owner(std::unexpected("socket diagnostics: Protocol not supported")); },
       "socket diagnostics: Protocol not supported"},
  };
  RealConnections real;
  ASSERT_TRUE(real.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    DiagQuery counted;
    if (c.diag) counted = [&](const TcpEnds& socket) { return ++asked, c.diag(socket); };
    PeerOwners owners(counted);
    EXPECT_EQ(owners.choose_road(real.listener), c.why);
    EXPECT_EQ(owners.reads_proc_tables(), c.why.has_value());
    for (int server : real.accepted) EXPECT_EQ(owners.of_peer(server), Owner(kMe));
    if (c.diag) {
      EXPECT_EQ(asked, 1) << "asked again after the probe";
    }
  }
}

}  // namespace
}  // namespace sonavel::stream
