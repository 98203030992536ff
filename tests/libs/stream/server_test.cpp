// The stream server on a real loopback listener, with an in-memory track lookup and
// generated files; requests are sent with raw sockets (exact bytes) and with curl.
#include "libs/stream/server.hpp"

#include "libs/database/db_state.hpp"
#include "shell/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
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

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using namespace sonavel::testing;

// ------------------------------------------------------------------ fixture

struct Unexpected {};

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

    stream::ServerOptions options;
    options.idle_timeout = 2s;
    port = serve(options);
    ASSERT_NE(port, 0);
  }

  // Starts a server on a fresh listener; returns its port.
  std::uint16_t serve(stream::ServerOptions options) {
    auto listener = bind_stream_listener();
    if (!listener) return 0;
    const auto bound = listener->port;
    stream::start_stream_server(runtime.executor(), runtime.blocking_executor(), std::move(*listener),
                                [this](std::string id) { return lookup(std::move(id)); }, options);
    return bound;
  }
  void TearDown() override {
    open_gate();
    runtime.shutdown();
  }

  // Lets the lookups of "held" through, as when a library scan ends.
  void open_gate() { scan.reset(); }

  // Starts a GET of `id` with a small receive buffer and reads the head and the first
  // `first_bytes` of the body into `first`; returns the connection.
  int start_download(std::string_view id, Response& first, std::string& pending, std::size_t first_bytes) {
    int fd = connect_to(port, 16 * 1024);
    send_all(fd, request(fmt::format("/stream?track_id={}", id)));
    first = read_response(fd, pending, false, first_bytes);
    return fd;
  }

  // Awaited in the connection, as the library's lookup is.
  boost::asio::awaitable<stream::LookupResult> lookup(std::string id) {
    {
      std::lock_guard lock(mutex);
      looked_up.push_back(id);
    }
    if (id == "fail") co_return stream::LookupFailed{"database is locked"};
    if (id == "notready") co_return stream::LibraryNotReady{};
    if (id == "throw") throw Unexpected{};  // not an error the server knows
    if (id == "held") {  // a library scan holding the lock
      auto waiting = gate->lock();
      DbGuard guard = co_await std::move(waiting);
      co_return stream::TrackFound{tracks["a"]};
    }
    auto it = tracks.find(id);
    if (it == tracks.end()) co_return stream::TrackNotFound{};
    co_return stream::TrackFound{it->second};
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
  // The library lock, held by a "scan" until `open_gate`.
  std::shared_ptr<DBState> gate = std::make_shared<DBState>(*db::Connection::open(":memory:"));
  std::optional<DbGuard> scan{gate->lock_db()};
  shell::Runtime runtime{2, 4};
};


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
  std::vector<Case> cases = {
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
  // The body is read 4096 bytes at a time, in batches of up to 64 KiB: ranges that end
  // at, just before and just after those edges, from the start and from odd offsets.
  for (std::uint64_t edge : {std::uint64_t{4096}, std::uint64_t{64 * 1024}, std::uint64_t{2 * 64 * 1024}}) {
    for (std::uint64_t end : {edge - 2, edge - 1, edge}) {
      for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4095}}) {
        if (start > end) continue;
        const std::string range = fmt::format("bytes={}-{}", start, end);
        const std::size_t n = end - start + 1;
        cases.push_back({"track_id=big", range, 206,
                         file_headers("audio/webm", n, fmt::format("bytes {}-{}/{}", start, end, big.size())),
                         big.substr(start, n)});
      }
    }
  }
  const std::string tail_range = fmt::format("bytes={}-", big.size() - 64 * 1024 - 1);
  cases.push_back({"track_id=big", tail_range, 206,
                   file_headers("audio/webm", 64 * 1024 + 1,
                                fmt::format("bytes {}-{}/{}", big.size() - 64 * 1024 - 1, big.size() - 1, big.size())),
                   big.substr(big.size() - 64 * 1024 - 1)});
  cases.push_back({"track_id=big", "", 200, file_headers("audio/webm", big.size()), big});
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
  // The bodies go to a file of the test's own.
  const std::string body = (dir / "body").string();
  EXPECT_EQ(run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}}' '{}'", body, url("track_id=a+b"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}}' '{}'", body, url("track_id=a%2Bb"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}}' '{}'", body, url("track_id=%61%20b"))), "200");
  EXPECT_EQ(run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}}' '{}'", body, url("track_id=%zz%4"))), "404");
  EXPECT_EQ(run_command(fmt::format("curl -s -o '{}' -w '%{{http_code}}' '{}'", body, url("track_id=%FF%C3"))), "404");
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
  // The first connection sets up the pool's socket reactor, which stays.
  EXPECT_EQ(exchange(request("/stream?track_id=a")).status, 200);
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

// The server's own socket of the connection whose client end is `client`.
int server_end_of(int client) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len);
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) {
      continue;
    }
    if (a.sin_port == peer.sin_port && b.sin_port == local.sin_port) return fd;
  }
  return -1;
}

// The read position of this process's descriptor open on `path`, or -1.
long long read_position_of(const std::filesystem::path& path) {
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    long long pos = -1;
    while (info >> key) {
      if (key == "pos:") {
        info >> pos;
        return pos;
      }
    }
  }
  return -1;
}

TEST_F(StreamServerTest, ReadsAtMost64KiBAheadOfWhatAStalledClientHasTaken) {
  // Larger than the sockets' buffers can ever hold (sparse: no disk needed).
  const auto huge = dir.write("music/huge.mp3", "");
  std::filesystem::resize_file(huge, std::uint64_t{1} << 30);
  tracks["huge"] = huge.string();
  // Small socket buffers on both ends, so what the server has read but the sockets
  // have not taken shows.
  int fd = connect_to(port, 16 * 1024);
  int server = -1;
  for (int i = 0; i < 200 && server < 0; ++i) {
    server = server_end_of(fd);
    if (server < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(server, 0);
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  send_all(fd, request("/stream?track_id=huge"));
  std::string pending;
  Response first = read_response(fd, pending, false, 100);
  ASSERT_EQ(first.status, 200);
  // The client stops reading; the server fills the sockets' buffers and then waits.
  long long pos = -1, last = -2;
  for (int i = 0; i < 50 && pos != last; ++i) {
    last = pos;
    std::this_thread::sleep_for(100ms);
    pos = read_position_of(huge);
  }
  ASSERT_GE(pos, 0) << "the file is open while its body is sent";
  int client_queue = 0, server_queue = 0;
  ASSERT_EQ(::ioctl(fd, FIONREAD, &client_queue), 0);
  ASSERT_EQ(::ioctl(server, SIOCOUTQ, &server_queue), 0);
  const long long taken = static_cast<long long>(first.body.size() + pending.size()) + client_queue + server_queue;
  EXPECT_LE(pos - taken, 64 * 1024) << "read " << pos << " bytes of the file; the client and the sockets hold " << taken;
  ::close(fd);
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

// ------------------------------------------------------------------ who is served

// Loopback is shared by every user of the machine: a process of another user is
// closed on before a byte is read or sent, from an IPv4 socket or an IPv6 one through
// the mapped address, whether the owners are asked of socket diagnostics or, where
// those cannot find the server's own listener (a kernel without their TCP handler
// says "no such socket" of every socket), read from /proc/net/tcp; this user's
// processes are served on both roads. (Connecting as another user needs root.)
TEST_F(StreamServerTest, ClosesOnProcessesOfOtherUsersBeforeAByte) {
  if (::getuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  constexpr uid_t kNobody = 65534;
  struct Road {
    std::string name;
    bool kernel_finds_nothing;
  };
  for (const Road& road : {Road{"socket diagnostics", false}, Road{"/proc/net/tcp", true}}) {
    SCOPED_TRACE(road.name);
    LogCapture log;
    std::atomic<int> asked = 0;
    stream::ServerOptions options;
    options.idle_timeout = 2s;
    if (road.kernel_finds_nothing) {
      options.socket_diag = [&asked](const stream::TcpEnds&) {
        ++asked;
        return stream::Owner(std::nullopt);
      };
    }
    port = serve(options);
    ASSERT_NE(port, 0);
    const std::string get = request("/stream?track_id=a");
    // The child's codes: 0 closed without a byte; 1 a byte came; 2 still open after
    // 10 s; 3 could not become the other user or connect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      for (bool mapped : {false, true}) {
        for (bool send_request : {false, true}) {
          int fd = mapped ? connect_loopback_mapped(port, 10) : connect_to(port);
          if (fd < 0) ::_exit(3);
          if (send_request) ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
          char c;
          const ssize_t n = ::recv(fd, &c, 1, 0);
          if (n > 0) ::_exit(1);
          if (n < 0 && errno != ECONNRESET) ::_exit(2);
          ::close(fd);
        }
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got an answer; 2: the connection stayed open";

    // This user's processes are served, from both kinds of socket.
    EXPECT_EQ(exchange(get).status, 200);
    int mine = connect_loopback_mapped(port, 10);
    ASSERT_GE(mine, 0);
    send_all(mine, get);
    std::string pending;
    EXPECT_EQ(read_response(mine, pending).status, 200);
    ::close(mine);

    std::vector<std::string> lines = log.messages("sonavel::libs::stream");
    if (road.kernel_finds_nothing) {
      EXPECT_EQ(asked, 1) << "socket diagnostics asked after they could not find the listener";
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(),
                "the owners of connections are read from /proc/net/tcp from now on: "
                "socket diagnostics cannot find the server's own listener");
      lines.erase(lines.begin());
    }
    ASSERT_EQ(lines.size(), 4u) << "one line for each refusal";
    EXPECT_EQ(lines[0],
              "refused a connection: it comes from a process of user 65534; only this user's processes are served");
  }
}

// ------------------------------------------------------------------ time limits

// A sparse 1 GiB track: more than the sockets' buffers ever hold.
std::string huge_track(TempDir& dir) {
  const auto huge = dir.write("music/huge.mp3", "");
  std::filesystem::resize_file(huge, std::uint64_t{1} << 30);
  return huge.string();
}

TEST_F(StreamServerTest, StalledReadersAreClosedSoTheNextTrackGetsAPlace) {
  tracks["huge"] = huge_track(dir);
  stream::ServerOptions options;
  options.max_connections = 4;
  options.stall_timeout = 500ms;
  const auto limited = serve(options);
  ASSERT_NE(limited, 0);
  // Readers that take the head and a little of the body, then nothing: every place
  // under the cap is taken by one that writes and is never idle.
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(limited, 16 * 1024);
    ASSERT_GE(fd, 0);
    send_all(fd, fmt::format("GET /stream?track_id=huge HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", limited));
    std::string pending;
    ASSERT_EQ(read_response(fd, pending, false, 100).status, 200);
    stalled.push_back(fd);
  }
  // The page's next track gets a place once the stalled ones are closed (the client
  // gives up after 10 s).
  Response next = get_track(limited, "a");
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(next.body == whole);
  // Closed on the server's side: reading here would make a reader of one not yet
  // closed, and what a closed one had left in its buffers still comes first.
  for (int fd : stalled) {
    bool closed = false;
    for (int i = 0; i < 1000 && !(closed = server_end_of(fd) < 0); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "a stalled reader is closed";
    ::close(fd);
  }
}

TEST_F(StreamServerTest, ASlowReaderThatKeepsTakingIsNotClosed) {
  tracks["huge"] = huge_track(dir);
  stream::ServerOptions options;
  options.stall_timeout = 1s;
  const auto limited = serve(options);
  ASSERT_NE(limited, 0);
  int fd = connect_to(limited, 16 * 1024);
  ASSERT_GE(fd, 0);
  // A large send buffer on the server's side, so one wait for the socket to take more
  // lasts far longer than the limit while the reader takes a little at a time.
  int server = -1;
  for (int i = 0; i < 200 && server < 0; ++i) {
    server = server_end_of(fd);
    if (server < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(server, 0);
  const int large = 1 << 20;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
  int held = 0;
  socklen_t held_size = sizeof held;
  ASSERT_EQ(::getsockopt(server, SOL_SOCKET, SO_SNDBUF, &held, &held_size), 0);
  send_all(fd, fmt::format("GET /stream?track_id=huge HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", limited));
  std::string pending;
  Response first = read_response(fd, pending, false, 100);
  ASSERT_EQ(first.status, 200);
  // 4 KiB every 100 ms for 4 s: about 160 KiB, at a pace far below what the send
  // buffer holds, and never a pause near the limit.
  std::size_t taken = first.body.size() + pending.size();
  char buf[4096];
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(100ms);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "closed after " << taken << " bytes";
    taken += static_cast<std::size_t>(n);
  }
  // Still served: more comes at once than the buffers of a closed connection held.
  const std::size_t want = static_cast<std::size_t>(held) + (1 << 20);
  std::string more;
  receive_up_to(fd, more, want);
  EXPECT_EQ(more.size(), want) << "closed after " << taken << " bytes";
  ::close(fd);
}

// An exception that leaves a connection's coroutine (here from the lookup, which the
// server calls but does not know) ends that connection at once, socket and timer, is
// logged, and leaves the server serving.
TEST_F(StreamServerTest, AnExceptionEndsItsConnectionAtOnceAndIsLogged) {
  stream::ServerOptions options;
  options.idle_timeout = 60s;  // far longer than the client waits (10 s)
  const auto served = serve(options);
  ASSERT_NE(served, 0);
  EXPECT_EQ(get_track(served, "a").status, 200);
  const int baseline = open_fd_count();
  LogCapture log;
  int fd = connect_to(served);
  ASSERT_GE(fd, 0);
  send_all(fd, fmt::format("GET /stream?track_id=throw HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", served));
  std::string pending;
  EXPECT_EQ(read_response(fd, pending).status, 0);
  EXPECT_TRUE(closed_by_peer(fd)) << "closed, not left open until its timer fires";
  ::close(fd);
  for (int i = 0; i < 500 && log.messages().empty(); ++i) std::this_thread::sleep_for(10ms);  // logged as it ends
  EXPECT_EQ(log.messages("sonavel::libs::stream"), std::vector<std::string>{"a connection ended by an unknown error"});
  EXPECT_TRUE(fds_settle_to(baseline)) << open_fd_count() << " descriptors open, " << baseline << " before";
  EXPECT_EQ(get_track(served, "a").status, 200);
}

}  // namespace
}  // namespace sonavel
