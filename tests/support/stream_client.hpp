#pragma once
// A raw HTTP client for tests of the stream server: exact request bytes on loopback
// sockets, responses read back with their head and body.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace sonavel::testing {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline const Headers kEmpty = {{"Content-Length", "0"}};

inline Headers file_headers(std::string mime, std::size_t length, std::string range = {}) {
  Headers h = {{"Content-Type", mime}, {"Content-Length", std::to_string(length)}, {"Accept-Ranges", "bytes"}};
  if (!range.empty()) h.emplace_back("Content-Range", range);
  return h;
}


inline std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

inline int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (bounded) until the process holds at most `limit` descriptors.
inline bool fds_settle_to(int limit) {
  for (int i = 0; i < 100; ++i) {
    if (open_fd_count() <= limit) return true;
    std::this_thread::sleep_for(50ms);
  }
  return open_fd_count() <= limit;
}

inline int connect_to(std::uint16_t port, int rcvbuf = 0) { return sonavel::testing::connect_loopback(port, rcvbuf, 10); }

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Response {
  int status = 0;  // 0: the connection closed without an answer
  std::string status_line;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers) if (k == name) return v;
    return {};
  }
};

// Reads one response from `fd`; `pending` keeps bytes that arrived past it.
inline Response read_response(int fd, std::string& pending, bool head = false, std::size_t body_cap = SIZE_MAX) {
  Response r;
  char buf[65536];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string head_text = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  r.status_line = head_text.substr(0, line_end);
  r.status = std::stoi(r.status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    std::size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    auto colon = line.find(": ");
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = e + 2;
  }
  std::size_t length = head ? 0 : std::stoull("0" + r.header("Content-Length"));
  length = std::min(length, body_cap);
  while (pending.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t take = std::min(length, pending.size());
  r.body = pending.substr(0, take);
  pending.erase(0, take);
  return r;
}

// Appends to `have` until it holds `want` bytes or the connection ends.
inline void receive_up_to(int fd, std::string& have, std::size_t want) {
  char buf[65536];
  while (have.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - have.size()), 0);
    if (n <= 0) return;
    have.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the peer closed the connection (EOF) within the receive time-out; what
// still comes before the end is read and dropped.
inline bool closed_by_peer(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// One GET of a track on a fresh connection; `extra` holds further header lines.
inline Response get_track(std::uint16_t port, std::string_view id, std::string_view extra = "") {
  int fd = connect_to(port);
  send_all(fd, "GET /stream?track_id=" + std::string(id) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\n" + std::string(extra) + "\r\n");
  std::string pending;
  Response r = read_response(fd, pending);
  ::close(fd);
  return r;
}

}  // namespace sonavel::testing
