// Stream server against nginx on loopback, both serving the same files, measured with
// wrk: whole-file throughput of a 10 MB file and the rate of random 64 KiB range
// requests, at 1 and 64 connections. Prints our figure over nginx's as a ratio
// against nginx with sendfile on and with it off (goal for the ranges: 0.5 or more),
// and the time to the first byte of a range request: with the library idle, with 100
// library commands queued on its lock (goal: p99 of 2 ms or less), and while a scan
// holds the lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "libs/database/db_state.hpp"
#include "libs/database/queries.hpp"
#include "plugins/stream_server.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t FILE_SIZE = 10 * 1000 * 1000;
constexpr const char* TRACK_ID = "5d0f6a5e-8f34-3c1e-9a6b-0d8c2f3b7e41";
int seconds = 3;  // BENCH_SECONDS: per wrk run
int rounds = 3;   // BENCH_ROUNDS

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(std::uint16_t port) { return sonavel::testing::connect_loopback(port); }

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct WrkFigures {
  double requests_per_sec = 0;
  double bytes_per_sec = 0;
};

double scaled(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit.starts_with("K")) v *= 1024;
  if (unit.starts_with("M")) v *= 1024 * 1024;
  if (unit.starts_with("G")) v *= 1024.0 * 1024 * 1024;
  return v;
}

WrkFigures wrk(const std::string& url, int connections, const std::string& script) {
  int threads = std::min(connections, 4);
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s {} '{}' 2>&1", threads, connections, seconds,
                                script.empty() ? "" : "-s '" + script + "'", url);
  std::string out = run(cmd);
  WrkFigures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.requests_per_sec = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))"))) f.bytes_per_sec = scaled(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    std::fprintf(stderr, "warning: %s non-2xx answers from %s\n", m[1].str().c_str(), url.c_str());
  }
  return f;
}

// Time from sending a range request to its first answer byte.
double ttfb_ms(std::uint16_t port, std::uint64_t start) {
  int fd = connect_to(port);
  std::string req = fmt::format("GET /stream?track_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes={}-{}\r\n\r\n",
                                TRACK_ID, port, start, start + 65535);
  auto t0 = Clock::now();
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char c;
  ::recv(fd, &c, 1, 0);
  auto t1 = Clock::now();
  ::close(fd);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A page command in a loop: await the library lock, look a track up, let go, again.
// Keeps one place in the lock's queue until `stop`.
boost::asio::awaitable<void> queued_command(std::shared_ptr<sonavel::DBState> state, std::atomic<bool>& stop,
                                            std::atomic<long>& runs) {
  while (!stop) {
    auto waiting = state->lock();
    sonavel::DbGuard guard = co_await std::move(waiting);
    (void)sonavel::get_track_by_id(*guard, TRACK_ID);
    ++runs;
  }
}

}  // namespace

int main() {
  if (const char* s = std::getenv("BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (run("command -v wrk").empty() || run("command -v nginx || ls /usr/sbin/nginx").empty()) {
    std::puts("stream server bench skipped: wrk and nginx are needed (scripts/install-deps)");
    return 0;
  }
  char tmpl[] = "/tmp/sonavel-stream-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "music");
  fs::create_directories(dir / "nginx");
  fs::path file = dir / "music" / "big.mp3";
  {
    std::string data(FILE_SIZE, '\0');
    std::mt19937 gen(1);
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary) << data;
  }

  // Our server, with the real library lookup.
  auto conn = sonavel::open_library_database(dir / "sonavel.db");
  if (!conn) {
    std::fprintf(stderr, "cannot open the library: %s\n", conn.error().display().c_str());
    return 1;
  }
  sonavel::Track track;
  track.id = TRACK_ID;
  track.path = file.string();
  if (!sonavel::insert_track(**conn, track)) return 1;
  auto state = std::make_shared<sonavel::DBState>(std::move(*conn));
  shell::Runtime runtime;
  auto listener = sonavel::bind_stream_listener();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  const std::uint16_t ours = listener->port;
  sonavel::stream::ServerOptions options;
  sonavel::stream::start_stream_server(runtime.executor(), runtime.blocking_executor(), std::move(*listener),
                                       sonavel::library_track_lookup([state] { return state; }), options);

  // nginx, serving the same folder twice: with sendfile (its usual setting) and without
  // it (it then reads and writes like we do, in 2 x 32 KiB buffers).
  const std::uint16_t theirs = free_port();
  std::uint16_t theirs_copying = free_port();
  while (theirs_copying == theirs) theirs_copying = free_port();
  fs::path conf = dir / "nginx" / "nginx.conf";
  std::ofstream(conf) << fmt::format(
      "{user}daemon off;\nworker_processes auto;\npid {dir}/nginx/nginx.pid;\nerror_log {dir}/nginx/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; default_type audio/mpeg;\n"
      "  client_body_temp_path {dir}/nginx; proxy_temp_path {dir}/nginx; fastcgi_temp_path {dir}/nginx;\n"
      "  uwsgi_temp_path {dir}/nginx; scgi_temp_path {dir}/nginx;\n"
      "  server {{ listen 127.0.0.1:{port}; root {dir}/music; sendfile on; }}\n"
      "  server {{ listen 127.0.0.1:{port2}; root {dir}/music; sendfile off; }} }}\n",
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir.string()), fmt::arg("port", theirs),
      fmt::arg("port2", theirs_copying));
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", (dir / "nginx").c_str(), "-e", (dir / "nginx/error.log").c_str(),
             static_cast<char*>(nullptr));
    ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", (dir / "nginx").c_str(), "-e",
            (dir / "nginx/error.log").c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  bool ready = wait_for_port(theirs) && wait_for_port(theirs_copying) && wait_for_port(ours);
  if (ready) {
    fs::path lua = dir / "ranges.lua";
    std::ofstream(lua) << fmt::format(
        "math.randomseed(42)\n"
        "request = function()\n"
        "  local s = math.random(0, {} - 65536)\n"
        "  return wrk.format(nil, nil, {{ Range = \"bytes=\" .. s .. \"-\" .. (s + 65535) }})\n"
        "end\n",
        FILE_SIZE);
    const std::string our_url = fmt::format("http://127.0.0.1:{}/stream?track_id={}", ours, TRACK_ID);
    const std::string their_url = fmt::format("http://127.0.0.1:{}/big.mp3", theirs);
    const std::string their_copying_url = fmt::format("http://127.0.0.1:{}/big.mp3", theirs_copying);

    // Each case runs in rounds, the three servers one after the other with the same
    // wrk settings; a ratio is the median of the rounds' ratios, so a change in the
    // machine's load between rounds hits both sides of a ratio alike.
    std::printf("%d rounds of %d s per server and case; load average before: %s", rounds, seconds,
                run("cut -d' ' -f1-3 /proc/loadavg").c_str());
    std::printf("%-30s %12s %12s %7s %12s %7s\n", "case", "sonavel", "nginx", "ratio", "nginx-nosf", "ratio");
    struct Case {
      std::string name;
      int connections;
      bool ranges;
    };
    const Case cases[] = {{"whole 10 MB file, 1 conn", 1, false},
                          {"whole 10 MB file, 64 conn", 64, false},
                          {"random 64 KiB ranges, 1 conn", 1, true},
                          {"random 64 KiB ranges, 64 conn", 64, true}};
    for (const auto& c : cases) {
      std::vector<double> a, b, d, ab, ad;
      for (int r = 0; r < rounds; ++r) {
        auto figure = [&](const std::string& url) {
          WrkFigures f = wrk(url, c.connections, c.ranges ? lua.string() : "");
          return c.ranges ? f.requests_per_sec : f.bytes_per_sec / 1e6;
        };
        a.push_back(figure(our_url));
        b.push_back(figure(their_url));
        d.push_back(figure(their_copying_url));
        ab.push_back(b.back() > 0 ? a.back() / b.back() : 0);
        ad.push_back(d.back() > 0 ? a.back() / d.back() : 0);
      }
      const char* unit = c.ranges ? "/s  " : "MB/s";
      std::printf("%-30s %7.0f %s %7.0f %s %7.2f %7.0f %s %7.2f\n", c.name.c_str(), median(a), unit, median(b), unit,
                  median(ab), median(d), unit, median(ad));
    }
    std::printf("load average after: %s", run("cut -d' ' -f1-3 /proc/loadavg").c_str());

    // Time to first byte: idle library; 100 commands queued on the lock all along (no
    // scan); then while a scan holds the lock for 250 ms.
    std::vector<double> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(ttfb_ms(ours, static_cast<std::uint64_t>(i) * 9000));
    std::vector<double> queued;
    {
      std::atomic<bool> stop{false};
      std::atomic<long> runs{0};
      for (int i = 0; i < 100; ++i) {
        boost::asio::co_spawn(runtime.blocking_executor(), queued_command(state, stop, runs), boost::asio::detached);
      }
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 1000; ++i) queued.push_back(ttfb_ms(ours, static_cast<std::uint64_t>(i) * 9000));
      stop = true;
      std::printf("time to first byte of a range with 100 commands queued on the library lock (%ld commands ran): "
                  "p50 %.3f ms, p99 %.3f ms (goal: 2 ms or less); with the library idle: p50 %.3f ms, p99 %.3f ms\n",
                  runs.load(), percentile(queued, 0.5), percentile(queued, 0.99), percentile(idle, 0.5),
                  percentile(idle, 0.99));
      std::this_thread::sleep_for(100ms);
    }
    std::vector<double> during;
    for (int i = 0; i < 5; ++i) {
      std::thread scan([&] {
        auto guard = state->lock_db();
        std::this_thread::sleep_for(250ms);
      });
      std::this_thread::sleep_for(50ms);  // the scan has the lock; the request arrives 50 ms in
      during.push_back(ttfb_ms(ours, 1000));
      scan.join();
    }
    std::printf("time to first byte of a range: %.3f ms with the library idle, %.1f ms while a scan holds the lock "
                "(200 ms of it left when the request arrives)\n",
                median(idle), median(during));
  } else {
    std::fprintf(stderr, "nginx did not start; see %s\n", (dir / "nginx/error.log").c_str());
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  runtime.shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ready ? 0 : 1;
}
