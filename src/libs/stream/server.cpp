#include "libs/stream/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "libs/stream/peer.hpp"
#include "shell/log.hpp"
#include "shell/opened_file.hpp"
#include "shell/rate_limit.hpp"

namespace sonavel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
constexpr std::string_view LOG_TARGET = "sonavel::libs::stream";
constexpr std::string_view HOST = "127.0.0.1";
constexpr int BACKLOG = 128;
constexpr std::size_t CHUNK_SIZE = 4096;
// Body bytes one pool task moves at most before it lets other work run.
constexpr std::size_t PUMP_BUDGET = 1 << 20;

std::string errno_details(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
}  // namespace

// ---------------------------------------------------------------- listener

StreamListener::StreamListener(StreamListener&& other) noexcept : fd(other.fd), port(other.port) { other.fd = -1; }

StreamListener& StreamListener::operator=(StreamListener&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    port = other.port;
    other.fd = -1;
  }
  return *this;
}

StreamListener::~StreamListener() {
  if (fd >= 0) ::close(fd);
}

int StreamListener::release() {
  int out = fd;
  fd = -1;
  return out;
}

std::expected<StreamListener, std::string> bind_stream_listener() {
  auto bind_error = [](int err) { return std::unexpected("Failed to bind stream server: " + errno_details(err)); };

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_error(errno);
  StreamListener listener(fd, 0);

  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bind_error(errno);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(0);
  ::inet_pton(AF_INET, std::string(HOST).c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(fd, BACKLOG) != 0) return bind_error(errno);

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("Failed to set stream server listener to non-blocking: " + errno_details(errno));
  }

  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(errno_details(errno));
  listener.port = ntohs(local.sin_port);
  return listener;
}

namespace stream {

std::size_t connection_cap(const ServerOptions& options) {
  if (options.max_connections > 0) return options.max_connections;
  constexpr std::size_t most = 512;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // A connection that streams holds two descriptors: its socket and its file.
  const std::size_t room = soft > options.fd_reserve ? (soft - options.fd_reserve) / 2 : 0;
  return std::clamp<std::size_t>(room, 8, most);
}

namespace {

using Executor = asio::thread_pool::executor_type;
using Clock = std::chrono::steady_clock;

// One open connection: its socket, its one timer and its place under the connection cap.
struct Connection {
  Connection(asio::strand<Executor> strand_, tcp::socket socket_)
      : strand(std::move(strand_)), socket(std::move(socket_)), watchdog(strand) {}
  asio::strand<Executor> strand;  // the connection's coroutine runs here
  // Touched on the strand only.
  tcp::socket socket;
  bool open = true;      // until `finish`
  bool waiting = false;  // for a request's headers
  // Time limit of what the connection waits for (`Clock::time_point::max()`: none).
  // Setting it is a store: the one timer checks it when it fires and re-arms itself
  // for a later limit, so a request costs no timer operations of its own.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  // While an answer is being written (`stall` non-zero), the limit is when the timer
  // next looks whether the reader has taken more (`acked` grew); the connection is
  // closed once it has taken nothing for `stall`.
  Clock::duration stall{};
  std::uint64_t acked = 0;
  Clock::time_point last_taken;
  bool watching = false;
  std::uint64_t watch_turn = 0;
  // Under `Server::mutex`.
  bool listed = false;
  std::uint64_t waits = 0;  // waits for a request so far
  std::list<std::shared_ptr<Connection>>::iterator where;
  Clock::time_point idle_since;
};

struct Server {
  Server(Executor executor_, Executor blocking_, TrackLookup lookup_, ServerOptions options_, std::uint16_t port_)
      : executor(executor_),
        blocking(blocking_),
        lookup(std::move(lookup_)),
        options(options_),
        port(port_),
        cap(connection_cap(options_)) {}

  Executor executor;
  Executor blocking;
  TrackLookup lookup;
  ServerOptions options;
  std::uint16_t port;
  std::size_t cap;

  std::mutex mutex;
  std::size_t open = 0;
  std::list<std::shared_ptr<Connection>> idle;  // waiting for a request, oldest first

  void opened() {
    std::lock_guard lock(mutex);
    ++open;
  }
  void closed(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    --open;
    unlist(c);
  }
  void waiting(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    ++c->waits;
    if (c->listed) return;
    c->idle_since = Clock::now();
    c->where = idle.insert(idle.end(), c);
    c->listed = true;
  }
  void busy(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    unlist(c);
  }
  void unlist(const std::shared_ptr<Connection>& c) {
    if (!c->listed) return;
    idle.erase(c->where);
    c->listed = false;
  }

  // Room for one more connection: true at once below the cap; at the cap, the oldest
  // connection that has waited `idle_grace` for a request is closed and the new one
  // takes its place. False: no room yet.
  bool make_room() {
    std::shared_ptr<Connection> oldest;
    std::uint64_t wait = 0;
    {
      std::lock_guard lock(mutex);
      if (open < cap) return true;
      if (idle.empty() || Clock::now() - idle.front()->idle_since < options.idle_grace) return false;
      oldest = idle.front();
      wait = oldest->waits;
      unlist(oldest);
    }
    asio::post(oldest->strand, [oldest, wait] {
      // Still in the wait that was picked, its read ends. It may have got a request
      // meanwhile, been answered and begun a new wait: that one is left alone.
      beast::error_code ignored;
      if (oldest->open && oldest->waiting && oldest->waits == wait) oldest->socket.cancel(ignored);
    });
    return true;
  }
};

// An open file being sent: owned by one response, closed with it.
struct FileBody {
  int fd = -1;
  std::uint64_t remaining = 0;  // bytes still to read
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    remaining = 0;
  }
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;    // small texts
  bool close = false;  // end the connection after this answer
};

Reply bare(unsigned status, bool close = false) {
  Reply r;
  r.status = status;
  r.close = close;
  return r;
}

std::string_view reason(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return {text.data(), text.size()};
}

void append_head_line(std::string& out, unsigned status) {
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status, reason(status));
}

void append_head_end(std::string& out, bool close) {
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

std::string head_text(const Reply& reply) {
  std::string out;
  append_head_line(out, reply.status);
  for (const auto& [name, value] : reply.headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", reply.body.size());
  append_head_end(out, reply.close);
  return out;
}

// Arms the connection's one timer for its time limit, unless it already fires by then
// (it then looks again). Past the limit, what the connection waits for on its socket
// ends with an error.
void watch(const std::shared_ptr<Connection>& c) {
  const auto when = c->deadline;
  if (when == Clock::time_point::max() || !c->open) return;
  if (c->watching && c->watchdog.expiry() <= when) return;
  c->watching = true;
  const auto turn = ++c->watch_turn;
  c->watchdog.expires_at(when);  // ends a wait for a later time
  c->watchdog.async_wait([c, turn](const beast::error_code& ec) {
    if (turn != c->watch_turn) return;  // armed again since
    c->watching = false;
    if (ec || !c->open) return;  // the connection has ended
    const auto now = Clock::now();
    if (now < c->deadline) return watch(c);
    if (c->stall != Clock::duration::zero()) {
      if (auto acked = stream::bytes_acked(c->socket.native_handle()); acked && *acked != c->acked) {
        c->acked = *acked;
        c->last_taken = now;
      }
      if (now - c->last_taken < c->stall) {  // the reader is slow, not stalled
        c->deadline = now + c->stall / 4;
        return watch(c);
      }
    }
    beast::error_code ignored;
    c->socket.cancel(ignored);
  });
}

void expire_after(const std::shared_ptr<Connection>& c, Clock::duration after) {
  c->deadline = Clock::now() + after;
  c->stall = Clock::duration::zero();
  watch(c);
}
void expire_never(const std::shared_ptr<Connection>& c) {
  c->deadline = Clock::time_point::max();
  c->stall = Clock::duration::zero();
}
// Before the connection waits for its socket to take more of an answer (it has just
// taken some): from now on the timer looks every quarter of `stall` whether the
// reader has taken more, and closes the connection once it has taken nothing for
// `stall`. Only stores here; the kernel is asked when the timer looks.
void expire_unless_taken(const std::shared_ptr<Connection>& c, Clock::duration stall) {
  c->last_taken = Clock::now();
  c->deadline = c->last_taken + stall / 4;
  c->stall = stall;
  watch(c);
}

// The one way a connection ends, however its coroutine leaves: its timer stops (and
// lets go of the connection) and its socket closes.
void finish(Connection& c) {
  c.open = false;
  c.watchdog.cancel();
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

struct Finished {
  Connection& connection;
  ~Finished() { finish(connection); }
};

void log_ended_by(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    shell::log::error(LOG_TARGET, "a connection ended by an error: {}", e.what());
  } catch (...) {
    shell::log::error(LOG_TARGET, "a connection ended by an unknown error");
  }
}

// One answer on its way out: the head, then the body, pumped from the file to the
// socket on the blocking pool (an answer without a file is its text alone). It lives
// in its connection's coroutine, which waits while the pool works on it, and is
// reused from one request to the next so its buffer is allocated once per connection.
struct FileJob {
  // The request.
  std::string path;
  std::string_view mime;
  std::optional<std::string> range;
  bool head = false;
  bool close = false;
  int socket = -1;  // the connection's (its task waits while the pool holds the job)
  // The answer: a bare status, or the file.
  unsigned status = 0;
  FileBody file;
  std::string file_head;
  std::size_t head_sent = 0;
  std::vector<char> buffer;  // read from the file, not yet taken by the socket
  std::size_t buffer_sent = 0, buffer_size = 0;
  bool failed = false;  // the file could not be read to the announced length

  void start(std::string track_path, std::string_view type, std::optional<std::string> range_header, bool head_only,
             bool close_after) {
    path = std::move(track_path);
    mime = type;
    range = std::move(range_header);
    head = head_only;
    close = close_after;
    status = 0;
    file.reset();
    file_head.clear();
    head_sent = buffer_sent = buffer_size = 0;
    failed = false;
  }
  void answer(unsigned bare_status) {
    file.reset();
    status = bare_status;
  }
  // An answer without a file: `text` is the whole of it.
  void start_text(std::string text, bool close_after) {
    start({}, {}, std::nullopt, false, close_after);
    file_head = std::move(text);
  }
  bool file_answer() const { return status == 0; }
  bool unsent() const { return head_sent < file_head.size() || buffer_sent < buffer_size; }
  bool done() const { return !unsent() && (failed || file.remaining == 0); }
};

// Reads the next piece of the body into the job's buffer: reads of at most 4096 bytes,
// up to `limit` bytes, never past what the response announced.
void read_batch(FileJob& job, std::size_t limit) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job.file.remaining, limit));
  if (job.buffer.size() < want) job.buffer.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(job.file.fd, job.buffer.data() + got, std::min(CHUNK_SIZE, want - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {  // a read error, or the file shrank under us
      job.failed = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  job.file.remaining -= got;
  job.buffer_sent = 0;
  job.buffer_size = got;
}

// Hands what is unsent to the socket as far as it takes it without waiting.
// False: the socket is full (or failed; the connection's own write then reports it).
bool send_now(FileJob& job) {
  iovec parts[2] = {{job.file_head.data() + job.head_sent, job.file_head.size() - job.head_sent},
                    {job.buffer.data() + job.buffer_sent, job.buffer_size - job.buffer_sent}};
  msghdr message{};
  message.msg_iov = parts[0].iov_len > 0 ? parts : parts + 1;
  message.msg_iovlen = parts[0].iov_len > 0 ? 2 : 1;
  ssize_t n = ::sendmsg(job.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n <= 0) return false;
  auto sent = static_cast<std::size_t>(n);
  const std::size_t from_head = std::min(sent, parts[0].iov_len);
  job.head_sent += from_head;
  job.buffer_sent += sent - from_head;
  return !job.unsent();
}

// Moves the body from the file to the socket while the socket takes it at once, a
// batch of at most `read_ahead` bytes at a time: the next batch is read only once the
// socket has taken the last one. Stops when the socket is full, the body is done, or
// after `budget` bytes, so one fast client cannot keep a pool thread to itself.
void pump(FileJob& job, std::size_t read_ahead, std::size_t budget) {
  std::size_t moved = 0;
  for (;;) {
    if (job.unsent() && !send_now(job)) return;
    if (job.failed || job.file.remaining == 0 || moved >= budget) return;
    read_batch(job, read_ahead);
    moved += job.buffer_size;
  }
}

// The file side of an answer: open (without waiting, so a FIFO cannot hold the
// request; only regular files are served), size, range, position and the head.
void open_track_file(FileJob& job) {
  auto opened = shell::OpenedFile::open(job.path, shell::LastLink::Follow);
  if (!opened) return job.answer(404);
  const std::uint64_t size = opened->size();
  job.file.fd = opened->release();

  std::optional<ByteRange> range;
  if (job.range) {
    range = parse_range(*job.range, size);
    if (!range) return job.answer(416);
    if (::lseek(job.file.fd, static_cast<off_t>(range->start), SEEK_SET) < 0) return job.answer(500);
  }
  job.file.remaining = range ? range->length() : size;
  auto out = std::back_inserter(job.file_head);
  append_head_line(job.file_head, range ? 206 : 200);
  fmt::format_to(out, "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n", job.mime, job.file.remaining);
  if (range) fmt::format_to(out, "Content-Range: bytes {}-{}/{}\r\n", range->start, range->end, size);
  append_head_end(job.file_head, job.close);
  if (job.head) job.file.remaining = 0;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  std::string name(host.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == HOST || name == "localhost";
}

LookupResult failed_lookup(const std::exception& e) { return LookupFailed{e.what()}; }

// The lookup's answer: the file's path and MIME type, or a bare status.
struct Located {
  unsigned status = 0;
  std::string path;
  std::string_view mime;
};

Located status_only(unsigned status) {
  Located out;
  out.status = status;
  return out;
}

Located locate(LookupResult found) {
  if (std::holds_alternative<LibraryNotReady>(found)) return status_only(503);
  if (std::holds_alternative<LookupFailed>(found)) return status_only(500);
  if (std::holds_alternative<TrackNotFound>(found)) return status_only(404);
  Located out;
  out.path = std::move(std::get<TrackFound>(found).path);
  auto mime = mime_for_path(out.path);
  if (!mime) return status_only(415);
  out.mime = *mime;
  return out;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> self) {
  Finished finished_connection{*self};  // also when an exception leaves this coroutine
  beast::error_code ec;
  tcp::socket& stream = self->socket;
  stream.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer input;
  FileJob job;
  job.socket = stream.native_handle();

  // The last answer to a malformed request, within a firm time limit.
  auto send_last = [&](const Reply& reply) -> asio::awaitable<void> {
    expire_after(self, std::chrono::seconds(5));
    std::string text = head_text(reply) + reply.body;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  };

  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server->options.header_limit));
    expire_after(self, server->options.idle_timeout);
    self->waiting = true;
    server->waiting(self);
    co_await http::async_read_header(stream, input, parser, asio::redirect_error(asio::use_awaitable, ec));
    self->waiting = false;
    server->busy(self);
    if (ec) {
      const auto* seen = static_cast<const char*>(input.data().data());
      if (std::string_view(seen, input.size()).starts_with("PRI * HTTP/2")) break;  // HTTP/2 is not spoken
      if (ec == http::error::header_limit) {
        const Reply too_large = bare(431, true);
        co_await send_last(too_large);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A malformed request gets an answer before the connection closes.
        const Reply malformed = bare(400, true);
        co_await send_last(malformed);
      }
      break;
    }
    expire_never(self);
    auto& req = parser.get();
    // HTTP/1.0 and 1.1 only (an HTTP/2 preface reads as version 2.0).
    if (req.version() != 10 && req.version() != 11) break;

    const bool head = req.method() == http::verb::head;
    const bool close = !parser.is_done() || !req.keep_alive();  // a request body is not read
    auto host = req.find(http::field::host);
    std::string_view target(req.target().data(), req.target().size());
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    Reply reply;
    bool file_answer = false;
    if (host == req.end() && req.version() == 11) {  // HTTP/1.1 requires a Host
      reply = bare(400, true);
    } else if (host != req.end() && !host_allowed(std::string_view(host->value().data(), host->value().size()), server->port)) {
      // Only pages addressing this server by its loopback name may use it.
      reply = bare(403, true);
    } else if (path != "/stream") {
      reply = bare(404);
    } else if (req.method() != http::verb::get && !head) {
      reply = bare(405);
      reply.headers.emplace_back("Allow", "GET,HEAD");
    } else if (auto id = parse_stream_query(query); !id) {
      reply.status = 400;
      reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      reply.body = std::move(id.error());
    } else {
      // The one route, GET (and HEAD) "/stream": the lookup, awaited here (a request
      // waiting behind a library scan holds no thread), then the file on the pool.
      // (Operations are built as named values first: g++ 12 mishandles temporaries
      // with destructors inside co_await expressions.)
      LookupResult found;
      try {
        auto looking = server->lookup(std::move(*id));
        found = co_await std::move(looking);
      } catch (const std::exception& e) {
        found = failed_lookup(e);
      }
      Located located = locate(std::move(found));
      if (located.status != 0) {
        reply = bare(located.status);
      } else {
        std::optional<std::string> range;
        if (auto it = req.find(http::field::range); it != req.end()) range.emplace(it->value());
        job.start(std::move(located.path), located.mime, std::move(range), head, close);
        open_track_file(job);
        if (job.file_answer()) {
          file_answer = true;
        } else {
          reply = bare(job.status);
        }
      }
    }

    if (!file_answer) {
      if (close) reply.close = true;
      job.start_text(head ? head_text(reply) : head_text(reply) + reply.body, reply.close);
    }

    // What the socket takes at once goes now; the rest is written here, where waiting
    // holds no thread, while the reader keeps taking it; the pool reads the next batch
    // of the file only after that.
    pump(job, server->options.read_ahead, PUMP_BUDGET);
    while (!job.done()) {
      bool waited = false;
      if (job.unsent()) {
        waited = true;
        expire_unless_taken(self, server->options.stall_timeout);
        std::array<asio::const_buffer, 2> parts{
            asio::buffer(job.file_head.data() + job.head_sent, job.file_head.size() - job.head_sent),
            asio::buffer(job.buffer.data() + job.buffer_sent, job.buffer_size - job.buffer_sent)};
        auto writing = asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(writing);
        if (ec) break;
        job.head_sent = job.file_head.size();
        job.buffer_sent = job.buffer_size;
      }
      if (job.done()) break;
      if (!waited) {
        // A fast client had its budget: other connections' work goes first.
        auto yielding = asio::post(self->strand, asio::use_awaitable);
        co_await std::move(yielding);
      }
      pump(job, server->options.read_ahead, PUMP_BUDGET);
    }
    const bool finished = !ec && !job.failed && job.file.remaining == 0;
    job.file.reset();
    if (!finished || job.close) break;
  }
}

// Connections from other users' processes, refused before a byte of them is read.
// Each refusal is logged, a few a minute at most; the lines that were left out are
// counted in the next one.
class Refusals {
 public:
  void refuse(tcp::socket& socket, const Owner& owner) {
    beast::error_code ignored;
    socket.close(ignored);
    if (!limit_.try_take(shell::RateLimit::Clock::now())) {
      ++unlogged_;
      return;
    }
    std::string why = !owner      ? "its owner cannot be found (" + owner.error() + ")"
                      : !*owner ? std::string("its owner cannot be found")
                                : fmt::format("it comes from a process of user {}", **owner);
    std::string more = unlogged_ == 0 ? std::string() : fmt::format(" ({} more refused since the last line)", unlogged_);
    unlogged_ = 0;
    shell::log::warn(LOG_TARGET, "refused a connection: {}; only this user's processes are served{}", why, more);
  }

 private:
  shell::RateLimit limit_{5, std::chrono::minutes(1)};
  std::size_t unlogged_ = 0;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor) {
  asio::steady_timer pause(server->executor);
  PeerOwners owners(server->options.socket_diag);
  // Socket diagnostics are asked once whether they find a socket at all: a kernel
  // without their TCP handler answers "no such socket" for every connection, and
  // each would be refused.
  if (auto why = owners.choose_road(acceptor->native_handle())) {
    shell::log::warn(LOG_TARGET, "the owners of connections are read from /proc/net/tcp from now on: {}", *why);
  }
  Refusals refusals;
  const uid_t me = ::getuid();
  for (;;) {
    beast::error_code ec;
    // A connection runs on the pool for blocking work: its file reads then need no
    // hand-off to another pool and back; every wait (socket, library lock) is awaited
    // and holds no thread.
    auto strand = asio::make_strand(server->blocking);
    tcp::socket socket(strand);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      shell::log::error(LOG_TARGET, "accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Whose process is at the other end, asked of the kernel once per connection.
    if (Owner owner = owners.of_peer(socket.native_handle()); !owner || !*owner || **owner != me) {
      refusals.refuse(socket, owner);
      continue;
    }
    // At the cap, this connection waits for room, and those after it in the backlog.
    while (!server->make_room()) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto connection = std::make_shared<Connection>(strand, std::move(socket));
    server->opened();
    asio::co_spawn(strand, serve_connection(server, connection), [server, connection](std::exception_ptr error) {
      if (error) log_ended_by(error);
      server->closed(connection);
    });
  }
}

}  // namespace

void start_stream_server(Executor executor, Executor blocking, StreamListener listener, TrackLookup lookup,
                         ServerOptions options) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  beast::error_code ec;
  const std::uint16_t port = listener.port;
  acceptor->assign(tcp::v4(), listener.fd, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to convert stream server listener: %s\n", ec.message().c_str());
    return;  // `listener` closes the socket
  }
  listener.release();
  std::printf("[stream_server] Audio stream server started on port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  auto server = std::make_shared<Server>(executor, blocking, std::move(lookup), options, port);
  asio::co_spawn(executor, accept_loop(std::move(server), std::move(acceptor)), asio::detached);
}

}  // namespace stream
}  // namespace sonavel
