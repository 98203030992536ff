// The stream server on a real loopback listener, with an in-memory track lookup and
// generated files; requests are sent with raw sockets (exact bytes) and with curl.
#include "plugins/stream_server.hpp"

#include "libs/database/db_state.hpp"
#include "libs/database/queries.hpp"
#include "libs/opened_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using sonavel::testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------------------ helpers

std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits (bounded) until the process holds at most `limit` descriptors.
bool fds_settle_to(int limit) {
  for (int i = 0; i < 100; ++i) {
    if (open_fd_count() <= limit) return true;
    std::this_thread::sleep_for(50ms);
  }
  return open_fd_count() <= limit;
}

int connect_to(std::uint16_t port, int rcvbuf = 0) { return sonavel::testing::connect_loopback(port, rcvbuf, 10); }

void send_all(int fd, std::string_view data) {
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
Response read_response(int fd, std::string& pending, bool head = false, std::size_t body_cap = SIZE_MAX) {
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
void receive_up_to(int fd, std::string& have, std::size_t want) {
  char buf[65536];
  while (have.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - have.size()), 0);
    if (n <= 0) return;
    have.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the peer closed the connection (EOF) within the receive time-out.
bool closed_by_peer(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// ------------------------------------------------------------------ fixture

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    whole = pattern_bytes(1000);
    tracks["a"] = dir.write("music/song.mp3", whole).string();
    tracks["upper"] = dir.write("music/LOUD.FLAC", whole).string();
    tracks["aiff"] = (dir / "gone/track.aiff").string();
    tracks["noext"] = dir.write("music/track", whole).string();
    tracks["hidden"] = dir.write("music/.mp3", whole).string();
    tracks["deleted"] = (dir / "gone/deleted.ogg").string();
    tracks["empty"] = dir.write("music/empty.wav", "").string();
    std::filesystem::create_directories(dir / "music/folder.opus");
    tracks["dir"] = (dir / "music/folder.opus").string();
    tracks["fifo"] = (dir / "music/pipe.m4a").string();
    ::mkfifo(tracks["fifo"].c_str(), 0600);
    big = pattern_bytes(3 * 1024 * 1024 + 123, 11);
    tracks["big"] = dir.write("music/big.weba", big).string();
    tracks["a b"] = tracks["a"];
    tracks["a+b"] = tracks["upper"];

    auto listener = bind_stream_listener();
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port;
    stream::ServerOptions options;
    options.idle_timeout = 2s;
    stream::start_stream_server(runtime.executor(), runtime.blocking_executor(), std::move(*listener),
                                [this](const std::string& id) { return lookup(id); }, options);
  }
  void TearDown() override {
    open_gate();
    runtime.shutdown();
  }

  // Lets the lookups of "held" through, as when a library scan ends.
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
  }

  // Starts a GET of `id` with a small receive buffer and reads the head and the first
  // `first_bytes` of the body into `first`; returns the connection.
  int start_download(std::string_view id, Response& first, std::string& pending, std::size_t first_bytes) {
    int fd = connect_to(port, 16 * 1024);
    send_all(fd, request(fmt::format("/stream?track_id={}", id)));
    first = read_response(fd, pending, false, first_bytes);
    return fd;
  }

  stream::LookupResult lookup(const std::string& id) {
    {
      std::lock_guard lock(mutex);
      looked_up.push_back(id);
    }
    if (id == "fail") return stream::LookupFailed{"database is locked"};
    if (id == "notready") return stream::LibraryNotReady{};
    if (id == "held") {  // a library scan holding the lock
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return gate_open; });
      return stream::TrackFound{tracks["a"]};
    }
    auto it = tracks.find(id);
    if (it == tracks.end()) return stream::TrackNotFound{};
    return stream::TrackFound{it->second};
  }

  std::string request(std::string_view target, std::string_view extra = "", std::string_view method = "GET") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method, target, port, extra);
  }

  Response exchange(const std::string& bytes, bool head = false) {
    int fd = connect_to(port);
    send_all(fd, bytes);
    std::string pending;
    Response r = read_response(fd, pending, head);
    ::close(fd);
    return r;
  }

  std::string url(std::string_view query) { return fmt::format("http://127.0.0.1:{}/stream?{}", port, query); }

  TempDir dir;
  std::map<std::string, std::string> tracks;
  std::string whole, big;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::string> looked_up;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  shell::Runtime runtime{2, 4};
};

const Headers kEmpty = {{"Content-Length", "0"}};

Headers file_headers(std::string mime, std::size_t length, std::string range = {}) {
  Headers h = {{"Content-Type", mime}, {"Content-Length", std::to_string(length)}, {"Accept-Ranges", "bytes"}};
  if (!range.empty()) h.emplace_back("Content-Range", range);
  return h;
}

// ------------------------------------------------------------------ tests

TEST_F(StreamServerTest, AnswersTrackRequestsWithExactHeadersAndBytes) {
  struct Case {
    std::string query;
    std::string range;  // Range header value; empty: none
    int status;
    Headers headers;
    std::string body;
  };
  const std::string missing = "Failed to deserialize query string: missing field `track_id`";
  const std::string duplicate = "Failed to deserialize query string: duplicate field `track_id`";
  const Headers text = {{"Content-Type", "text/plain; charset=utf-8"}};
  auto with_length = [](Headers h, std::size_t n) { h.emplace_back("Content-Length", std::to_string(n)); return h; };
  const std::vector<Case> cases = {
      {"track_id=a", "", 200, file_headers("audio/mpeg", 1000), whole},
      {"track_id=a", "bytes=0-", 206, file_headers("audio/mpeg", 1000, "bytes 0-999/1000"), whole},
      {"track_id=a", "bytes=100-199", 206, file_headers("audio/mpeg", 100, "bytes 100-199/1000"), whole.substr(100, 100)},
      {"track_id=a", "bytes=999-", 206, file_headers("audio/mpeg", 1, "bytes 999-999/1000"), whole.substr(999)},
      {"track_id=a", "bytes=999-999", 206, file_headers("audio/mpeg", 1, "bytes 999-999/1000"), whole.substr(999)},
      {"track_id=a", "bytes=+5-9", 206, file_headers("audio/mpeg", 5, "bytes 5-9/1000"), whole.substr(5, 5)},
      {"track_id=a", "bytes=5-+9", 206, file_headers("audio/mpeg", 5, "bytes 5-9/1000"), whole.substr(5, 5)},
      {"track_id=a", "bytes=007-010", 206, file_headers("audio/mpeg", 4, "bytes 7-10/1000"), whole.substr(7, 4)},
      {"foo=1&track_id=a&bar", "", 200, file_headers("audio/mpeg", 1000), whole},
      {"&&track_id=a&", "", 200, file_headers("audio/mpeg", 1000), whole},
      {"track_id=upper", "bytes=0-1", 206, file_headers("audio/flac", 2, "bytes 0-1/1000"), whole.substr(0, 2)},
      {"track_id=empty", "", 200, file_headers("audio/wav", 0), ""},
      {"", "", 400, with_length(text, missing.size()), missing},
      {"foo=a", "", 400, with_length(text, missing.size()), missing},
      {"track_id=a&track_id=a", "", 400, with_length(text, duplicate.size()), duplicate},
      {"track_id=a&track%5Fid=b", "", 400, with_length(text, duplicate.size()), duplicate},
      {"track_id=", "", 404, kEmpty, ""},
      {"track_id", "", 404, kEmpty, ""},
      {"track_id=unknown", "", 404, kEmpty, ""},
      {"track_id=deleted", "", 404, kEmpty, ""},
      {"track_id=dir", "", 404, kEmpty, ""},
      {"track_id=fifo", "", 404, kEmpty, ""},
      {"track_id=aiff", "", 415, kEmpty, ""},
      {"track_id=noext", "", 415, kEmpty, ""},
      {"track_id=hidden", "", 415, kEmpty, ""},
      {"track_id=fail", "", 500, kEmpty, ""},
      {"track_id=notready", "", 503, kEmpty, ""},
      {"track_id=empty", "bytes=0-", 416, kEmpty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.range);
    std::string extra = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    Response r = exchange(request("/stream?" + c.query, extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes";
  }
}

TEST_F(StreamServerTest, RefusesEveryOtherRangeForm) {
  const std::vector<std::string> refused = {
      "bytes=1000-", "bytes=0-1000", "bytes=9-5", "bytes=5", "bytes=-500", "bytes=-", "bytes=0-1,5-9",
      "bytes= 0-1", "Bytes=0-1", "bytes=a-b", "bytes=0-1\xc3\xa9", "bytes=", "bytes", "items=0-1",
      "bytes=18446744073709551616-", "bytes=0-18446744073709551616", "bytes=18446744073709551615-",
      "bytes=0-99999999999999999999999", "bytes=++1-2", "bytes=1-2-3", "bytes=0- 1", "bytes=\t0-1", "bytes=0x1-2",
  };
  for (const auto& range : refused) {
    SCOPED_TRACE(range);
    Response r = exchange(request("/stream?track_id=a", "Range: " + range + "\r\n"));
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers, kEmpty);
  }
  // Only the first Range header counts.
  Response r = exchange(request("/stream?track_id=a", "Range: bytes=1-2\r\nRange: bytes=x\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, whole.substr(1, 2));
}

TEST_F(StreamServerTest, RoutesOnlyGetAndHeadOfStream) {
  struct Case {
    std::string method, target;
    int status;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 404, kEmpty},
      {"GET", "/stream/?track_id=a", 404, kEmpty},
      {"GET", "/streams?track_id=a", 404, kEmpty},
      {"POST", "/other", 404, kEmpty},
      {"POST", "/stream?track_id=a", 405, {{"Allow", "GET,HEAD"}, {"Content-Length", "0"}}},
      {"PUT", "/stream?track_id=a", 405, {{"Allow", "GET,HEAD"}, {"Content-Length", "0"}}},
      {"DELETE", "/stream", 405, {{"Allow", "GET,HEAD"}, {"Content-Length", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = exchange(request(c.target, "", c.method));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
  }

  // HEAD: the GET answer's status and headers, no body; the connection stays usable.
  int fd = connect_to(port);
  send_all(fd, request("/stream?track_id=a", "Range: bytes=10-19\r\n", "HEAD") + request("/stream?track_id=a", "", "HEAD") +
                   request("/stream?foo", "", "HEAD") + request("/stream?track_id=a&x=1", "Range: bytes=0-4\r\n"));
  std::string pending;
  Response ranged = read_response(fd, pending, true);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers, file_headers("audio/mpeg", 10, "bytes 10-19/1000"));
  Response plain = read_response(fd, pending, true);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers, file_headers("audio/mpeg", 1000));
  Response bad = read_response(fd, pending, true);
  EXPECT_EQ(bad.status, 400);
  Response after = read_response(fd, pending);
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, whole.substr(0, 5));
  ::close(fd);
}

TEST_F(StreamServerTest, PostWithBodyIsRefusedAndConnectionClosed) {
  int fd = connect_to(port);
  send_all(fd, request("/stream?track_id=a", "Content-Length: 5\r\n", "POST") + "hello");
  std::string pending;
  Response r = read_response(fd, pending);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

TEST_F(StreamServerTest, ReadsTheQueryAsAFormWouldBeforeTheLookup) {
  // Through a real client: "+" is a blank, %2B a plus, bad escapes and UTF-8 kept safe.
  EXPECT_EQ(run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' '{}'", url("track_id=a+b"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' '{}'", url("track_id=a%2Bb"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' '{}'", url("track_id=%61%20b"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' '{}'", url("track_id=%zz%4"))), "404");
  EXPECT_EQ(run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' '{}'", url("track_id=%FF%C3"))), "404");
  std::lock_guard lock(mutex);
  EXPECT_THAT(looked_up, ::testing::ElementsAre("a b", "a+b", "a b", "%zz%4", "\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST_F(StreamServerTest, CurlDownloadsWholeFilesAndRangesByteForByte) {
  auto out = dir / "out.bin";
  std::string code = run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}} %{{content_type}}' '{}'", out.string(), url("track_id=big")));
  EXPECT_EQ(code, "200 audio/webm");
  EXPECT_TRUE(sonavel::testing::read_file(out) == big);

  code = run_command(fmt::format("curl -s -r 4000-1000000 -o '{}' -w '%{{http_code}}' '{}'", out.string(), url("track_id=big")));
  EXPECT_EQ(code, "206");
  EXPECT_TRUE(sonavel::testing::read_file(out) == big.substr(4000, 996001));

  std::string head = run_command(fmt::format("curl -s -I '{}'", url("track_id=big")));
  EXPECT_EQ(head, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: audio/webm\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n\r\n",
                              big.size()));
}

TEST_F(StreamServerTest, RefusesOtherHostsMalformedRequestsAndHttp2) {
  struct Case {
    std::string name, bytes;
    int status;  // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"foreign host", "GET /stream?track_id=a HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403},
      {"wrong port", "GET /stream?track_id=a HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"no port", "GET /stream?track_id=a HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"localhost", "GET /stream?track_id=a HTTP/1.1\r\nHost: LocalHost:" + std::to_string(port) + "\r\n\r\n", 200},
      {"HTTP/1.0 without host", "GET /stream?track_id=a HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.1 without host", "GET /stream?track_id=a HTTP/1.1\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET /stream HTTP/x.y\r\n\r\n", 400},
      {"bad header", "GET /stream?track_id=a HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"huge header", "GET /stream?track_id=a HTTP/1.1\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n", 431},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port);
    send_all(fd, c.bytes);
    std::string pending;
    Response r = read_response(fd, pending);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(closed_by_peer(fd));
    }
    ::close(fd);
  }
  // The server still serves.
  EXPECT_EQ(exchange(request("/stream?track_id=a")).status, 200);
}

TEST_F(StreamServerTest, ClosesIdleConnections) {
  int fd = connect_to(port);
  send_all(fd, "GET /stream?track_id=a HTTP/1.1\r\n");  // never finishes its headers
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
}

TEST_F(StreamServerTest, BodyStopsAtItsLengthWhenTheFileGrowsAndBreaksOffWhenItShrinks) {
  // Grows: exactly the announced bytes, and the connection serves the next request.
  {
    Response first;
    std::string pending;
    int fd = start_download("big", first, pending, 100);
    ASSERT_EQ(first.status, 200);
    { std::ofstream(tracks["big"], std::ios::app | std::ios::binary) << pattern_bytes(1 << 20, 3); }
    std::string body = first.body + pending.substr(0, std::min(big.size() - first.body.size(), pending.size()));
    pending.erase(0, body.size() - first.body.size());
    receive_up_to(fd, body, big.size());
    EXPECT_TRUE(body == big);
    send_all(fd, request("/stream?track_id=a", "Range: bytes=0-9\r\n"));
    Response next = read_response(fd, pending);
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, whole.substr(0, 10));
    ::close(fd);
  }
  // Shrinks: a short body, then the connection closes.
  {
    std::string large = pattern_bytes(32 << 20, 5);
    auto path = dir.write("music/shrinks.mp3", large);
    tracks["shrinks"] = path.string();
    Response first;
    std::string pending;
    int fd = start_download("shrinks", first, pending, 10);
    ASSERT_EQ(first.status, 200);
    std::this_thread::sleep_for(200ms);
    std::filesystem::resize_file(path, 0);
    std::size_t total = first.body.size() + pending.size();
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0) << "connection closed";
    EXPECT_LT(total, large.size());
    ::close(fd);
  }
}

TEST_F(StreamServerTest, SurvivesAbortedSlowAndManyClientsWithoutLeakingDescriptors) {
  const int baseline = open_fd_count();

  // Clients that hang up mid-body.
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port, 8 * 1024);
    send_all(fd, request("/stream?track_id=big"));
    std::string pending;
    read_response(fd, pending, false, 1000);
    ::close(fd);
  }

  // A client that reads very slowly does not hold up a fast one.
  int slow = connect_to(port, 4 * 1024);
  send_all(slow, request("/stream?track_id=big"));
  std::string slow_pending;
  ASSERT_EQ(read_response(slow, slow_pending, false, 100).status, 200);
  Response fast = exchange(request("/stream?track_id=big"));
  EXPECT_EQ(fast.status, 200);
  EXPECT_TRUE(fast.body == big);
  ::close(slow);

  // A thousand connections at once, each with one range request.
  constexpr int N = 1000;
  std::vector<int> fds;
  for (int i = 0; i < N; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    send_all(fd, request("/stream?track_id=a", fmt::format("Range: bytes={}-{}\r\n", i % 900, i % 900 + 99)));
  }
  int good = 0;
  for (int i = 0; i < N; ++i) {
    std::string pending;
    Response r = read_response(fds[i], pending);
    if (r.status == 206 && r.body == whole.substr(i % 900, 100)) ++good;
    ::close(fds[i]);
  }
  EXPECT_EQ(good, N);

  EXPECT_TRUE(fds_settle_to(baseline)) << open_fd_count() << " descriptors open, " << baseline << " before";
  EXPECT_EQ(exchange(request("/stream?track_id=a")).status, 200);
}

TEST_F(StreamServerTest, TwoConcurrentRangesOfOneTrackAreBothServed) {
  auto r1 = std::async(std::launch::async, [&] { return exchange(request("/stream?track_id=big", "Range: bytes=0-999999\r\n")); });
  auto r2 = std::async(std::launch::async, [&] { return exchange(request("/stream?track_id=big", "Range: bytes=1000000-\r\n")); });
  EXPECT_TRUE(r1.get().body + r2.get().body == big);
}

TEST_F(StreamServerTest, StreamingGoesOnWhileALookupWaits) {
  Response first;
  std::string pending;
  int fd = start_download("big", first, pending, 10);
  ASSERT_EQ(first.status, 200);
  // Now a lookup blocks, as behind a long scan; the running download still completes.
  auto waiting = std::async(std::launch::async, [&] { return exchange(request("/stream?track_id=held")); });
  std::string body = first.body + pending;
  receive_up_to(fd, body, big.size());
  EXPECT_TRUE(body == big);
  ::close(fd);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the lookup is still waiting";
  open_gate();
  EXPECT_EQ(waiting.get().status, 200);
}

TEST_F(StreamServerTest, LookupsWaitingForTheLibraryLeaveBlockingThreadsForDownloads) {
  // More requests wait for the library than the blocking pool has threads (4 here);
  // a running download still gets its reads, and every waiting request is answered
  // once the lock is free.
  Response first;
  std::string pending;
  int fd = start_download("big", first, pending, 10);
  ASSERT_EQ(first.status, 200);
  std::vector<std::future<Response>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return exchange(request("/stream?track_id=held")); }));
  }
  std::this_thread::sleep_for(200ms);
  std::string body = first.body + pending;
  receive_up_to(fd, body, big.size());
  EXPECT_TRUE(body == big) << body.size() << " of " << big.size() << " bytes";
  ::close(fd);
  open_gate();
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

// ------------------------------------------------------------------ listener and plugin

// One GET of a track on a fresh connection; `extra` holds further header lines.
Response get_track(std::uint16_t port, std::string_view id, std::string_view extra = "") {
  int fd = connect_to(port);
  send_all(fd, fmt::format("GET /stream?track_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", id, port, extra));
  std::string pending;
  Response r = read_response(fd, pending);
  ::close(fd);
  return r;
}

TEST(StreamListenerTest, BindsLoopbackWithAFreshPortAndScript) {
  auto a = bind_stream_listener();
  auto b = bind_stream_listener();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
  EXPECT_TRUE(::fcntl(a->fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(a->fd, F_GETFD) & FD_CLOEXEC);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(a->fd, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(stream_url_script(8123), "window.__QUORVEL_STREAM_SERVER_URL = \"http://127.0.0.1:8123\";");
}

TEST(StreamListenerTest, PluginDroppedBeforeSetupClosesTheListener) {
  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const int fd = listener->fd;
  const auto port = listener->port;
  {
    shell::Plugin plugin = plugins::stream_server_plugin(std::move(*listener));
    EXPECT_EQ(plugin.name, "stream-server");
    EXPECT_EQ(plugin.init_script, stream_url_script(port));
    EXPECT_TRUE(plugin.commands.empty());
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open while the plugin lives";
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(StreamListenerTest, PluginServesLibraryTracksOnceTheDatabaseIsOpen) {
  sonavel::testing::FakeApp app;
  TempDir dir;
  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  auto get = [port](std::string_view id) { return get_track(port, id); };

  // Queued before the server runs, and before the library is open: 503.
  auto early = std::async(std::launch::async, get, "x");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(app.add_plugin(plugins::stream_server_plugin(std::move(*listener))));
  Response r = early.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers, kEmpty);

  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  Track track;
  track.id = "0b2c1e4e-3d9a-3f57-9a51-1f1f6c0a2b11";
  track.path = dir.write("song.ogg", "OggS-bytes").string();
  ASSERT_TRUE(insert_track(**conn, track));
  auto state = std::make_shared<DBState>(std::move(*conn));
  app.manage(state);

  EXPECT_EQ(get("nope").status, 404);
  r = get(track.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(r.body, "OggS-bytes");

  // While a scan holds the library lock the request waits, then gets its answer.
  std::optional<DbGuard> scan(state->lock_db());
  auto waiting = std::async(std::launch::async, get, track.id);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  scan.reset();
  EXPECT_EQ(waiting.get().status, 200);
}

// Files opened with the player (command line, a later launch) are served although
// they are not in the library, also before the library is open; the library wins for
// an id it has, and an id that neither knows stays unknown.
TEST(StreamListenerTest, PluginServesOpenedFilesOutsideTheLibrary) {
  sonavel::testing::FakeApp app;
  TempDir dir;
  const std::string bytes = pattern_bytes(1000, 3);
  Track opened_track;
  opened_track.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a01";
  opened_track.path = dir.write("outside/opened.flac", bytes).string();
  Track shared;  // opened, and in the library under another path
  shared.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a02";
  shared.path = dir.write("outside/shared.mp3", "opened copy").string();
  OpenedFiles::of(app)->add({opened_track, shared});

  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  ASSERT_TRUE(app.add_plugin(plugins::stream_server_plugin(std::move(*listener))));
  auto get = [port](std::string_view id, std::string_view extra = "") { return get_track(port, id, extra); };
  auto expect_opened_file = [&] {
    Response r = get(opened_track.id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, file_headers("audio/flac", 1000));
    EXPECT_TRUE(r.body == bytes);
    r = get(opened_track.id, "Range: bytes=100-199\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers, file_headers("audio/flac", 100, "bytes 100-199/1000"));
    EXPECT_TRUE(r.body == bytes.substr(100, 100));
  };

  {
    SCOPED_TRACE("library not open yet");
    expect_opened_file();
    EXPECT_EQ(get("unknown").status, 503);
  }

  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  Track in_library = shared;
  in_library.path = dir.write("library/shared.mp3", "library copy").string();
  ASSERT_TRUE(insert_track(**conn, in_library));
  app.manage(std::make_shared<DBState>(std::move(*conn)));

  {
    SCOPED_TRACE("library open");
    expect_opened_file();
    EXPECT_EQ(get("unknown").status, 404);
    EXPECT_EQ(get("").status, 404);
    EXPECT_EQ(get(shared.id).body, "library copy");
  }

  // A later hand-over reaches the running server.
  Track later = opened_track;
  later.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a03";
  later.path = dir.write("outside/later.ogg", "OggS").string();
  EXPECT_EQ(get(later.id).status, 404);
  OpenedFiles::of(app)->add({later});
  Response r = get(later.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OggS");
}

}  // namespace
}  // namespace sonavel
