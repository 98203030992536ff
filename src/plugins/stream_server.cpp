#include "plugins/stream_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "libs/database/db_state.hpp"
#include "libs/database/queries.hpp"
#include "libs/error.hpp"
#include "libs/opened_files.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
constexpr std::string_view LOG_TARGET = "sonavel::plugins::stream_server";
constexpr std::string_view HOST = "127.0.0.1";
constexpr int BACKLOG = 128;
constexpr std::size_t CHUNK_SIZE = 4096;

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

std::string stream_url_script(std::uint16_t port) {
  return fmt::format("window.__QUORVEL_STREAM_SERVER_URL = \"http://{}:{}\";", HOST, port);
}

namespace stream {

// ---------------------------------------------------------------- request pieces

std::optional<std::string_view> mime_for_path(std::string_view path) {
  // Final component (trailing slashes do not count), then the text after its last
  // dot; a name whose only dot leads it has no extension.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  std::string ext;
  if (name != ".." && name != ".") {
    auto dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);
  }
  // Every table entry is ASCII, and no non-ASCII letter lower-cases to the ASCII
  // letters they use, so ASCII lower-casing decides the match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : AUDIO_MIME_TYPES) {
    if (entry.extension == ext) return entry.mime;
  }
  return std::nullopt;
}

namespace {

// "[+]digits", nothing else, within 64 bits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-encoded query: "+" is a blank, "%XX" a byte, and the
// bytes are read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return path_lossy(std::filesystem::path(std::move(bytes)));
}

}  // namespace

std::expected<std::string, std::string> parse_stream_query(std::string_view query) {
  std::optional<std::string> id;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (form_decode(name) != "track_id") continue;
    if (id) return std::unexpected("Failed to deserialize query string: duplicate field `track_id`");
    id = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  if (!id) return std::unexpected("Failed to deserialize query string: missing field `track_id`");
  return *id;
}

// ---------------------------------------------------------------- server

namespace {

using Executor = asio::thread_pool::executor_type;

struct Server {
  Server(Executor executor_, Executor blocking_, TrackLookup lookup_, ServerOptions options_, std::uint16_t port_)
      : executor(executor_),
        blocking(blocking_),
        lookups(asio::make_strand(blocking_)),
        lookup(std::move(lookup_)),
        options(options_),
        port(port_) {}

  Executor executor;
  Executor blocking;
  // A lookup normally runs inside its request's own blocking task. Once
  // `options.direct_lookups` of those are under way, further ones queue here, one at
  // a time, so a scan holding the library lock ties up only a few blocking threads.
  asio::strand<Executor> lookups;
  std::atomic<std::size_t> direct_lookups{0};
  TrackLookup lookup;
  ServerOptions options;
  std::uint16_t port;
};

// An open file being sent: owned by one response, closed with it.
struct FileBody {
  int fd = -1;
  std::uint64_t remaining = 0;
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

// Reads the next piece of a file body into `buffer`: up to `chunks` reads of at most
// 4096 bytes, never past what the response announced. `ok` false: the read failed
// or the file ended early (`size` is what was read before).
struct ReadOutcome {
  std::size_t size = 0;
  bool ok = true;
};

ReadOutcome read_chunks(FileBody& file, std::vector<char>& buffer, std::size_t chunks) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.remaining, chunks * CHUNK_SIZE));
  if (buffer.size() < want) buffer.resize(want);
  std::size_t got = 0;
  while (got < want) {
    std::size_t n = std::min(CHUNK_SIZE, want - got);
    ssize_t r = ::read(file.fd, buffer.data() + got, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      file.remaining -= got;
      return {got, false};
    }
    if (r == 0) {  // the file shrank under us
      file.remaining -= got;
      return {got, false};
    }
    got += static_cast<std::size_t>(r);
  }
  file.remaining -= got;
  return {got, true};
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

// One /stream request as it goes to the blocking pool and comes back. It lives in its
// connection's coroutine, which waits while the pool works on it, and is reused from
// one request to the next so its buffers are allocated once per connection.
struct StreamJob {
  // The request.
  std::string id;
  std::optional<std::string> range;
  bool head = false;
  bool close = false;
  int socket = -1;  // the connection's (its task waits while the pool holds the job)
  // Found by the lookup.
  std::string path;
  std::string_view mime;
  // The answer: either `reply` (no file), or the file with its head and first batch.
  Reply reply;
  bool file_answer = false;
  FileBody file;
  std::string file_head;
  std::array<std::vector<char>, 2> buffers;  // one is written while the next batch is read into the other
  ReadOutcome first;                         // in buffers[0]
  std::size_t sent = 0;                      // bytes of file_head + first already on the socket

  void start(std::string track_id, std::optional<std::string> range_header, bool head_only, bool close_after) {
    id = std::move(track_id);
    range = std::move(range_header);
    head = head_only;
    close = close_after;
    path.clear();
    mime = {};
    reply = Reply{};
    file_answer = false;
    file.reset();
    file_head.clear();
    first = {};
    sent = 0;
  }
  // An answer without a file (any file already opened is closed).
  void answer(unsigned status) {
    file.reset();
    reply = bare(status, close);
  }
};

LookupResult safe_lookup(Server& server, const std::string& id) {
  try {
    return server.lookup(id);
  } catch (const std::exception& e) {
    return LookupFailed{e.what()};
  }
}

// The lookup and the extension check; true when the file is next.
bool locate(Server& server, StreamJob& job) {
  LookupResult found = safe_lookup(server, job.id);
  unsigned status = 0;
  if (std::holds_alternative<LibraryNotReady>(found)) {
    status = 503;
  } else if (std::holds_alternative<LookupFailed>(found)) {
    status = 500;
  } else if (std::holds_alternative<TrackNotFound>(found)) {
    status = 404;
  } else {
    job.path = std::move(std::get<TrackFound>(found).path);
    auto mime = mime_for_path(job.path);
    if (mime) {
      job.mime = *mime;
      return true;
    }
    status = 415;
  }
  job.answer(status);
  return false;
}

// Hands the head and the first batch to the socket if it takes them at once, so a
// small answer leaves without waiting for the connection's task to run again. The
// connection's task is suspended meanwhile, so nothing else uses the socket.
void send_now(StreamJob& job) {
  iovec parts[2] = {{job.file_head.data(), job.file_head.size()}, {job.buffers[0].data(), job.first.size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = job.first.size > 0 ? 2 : 1;
  ssize_t n = ::sendmsg(job.socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  job.sent = n > 0 ? static_cast<std::size_t>(n) : 0;  // the connection's own write reports any error
}

// The file side of an answer: open (non-blocking, so a FIFO cannot hold the request;
// only regular files are served), size, range, position, the head and the first
// batch of the body.
void open_track_file(Server& server, StreamJob& job) {
  job.file.fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (job.file.fd < 0) return job.answer(404);
  struct stat st{};
  if (::fstat(job.file.fd, &st) != 0) return job.answer(500);
  if (!S_ISREG(st.st_mode)) return job.answer(404);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::optional<ByteRange> range;
  if (job.range) {
    range = parse_range(*job.range, size);
    if (!range) return job.answer(416);
    if (::lseek(job.file.fd, static_cast<off_t>(range->start), SEEK_SET) < 0) return job.answer(500);
  }
  job.file_answer = true;
  job.file.remaining = range ? range->length() : size;
  auto out = std::back_inserter(job.file_head);
  append_head_line(job.file_head, range ? 206 : 200);
  fmt::format_to(out, "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n", job.mime, job.file.remaining);
  if (range) fmt::format_to(out, "Content-Range: bytes {}-{}/{}\r\n", range->start, range->end, size);
  append_head_end(job.file_head, job.close);

  if (job.head) job.file.remaining = 0;
  if (job.file.remaining > 0) job.first = read_chunks(job.file, job.buffers[0], server.options.chunks_per_write);
  send_now(job);
}

// Resumes the coroutine that `handler` belongs to, on its own executor.
template <class Handler>
void resume(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::dispatch(ex, std::move(handler));
}

// Answers a /stream request on the blocking pool: the lookup, then the file work and
// the first write, in one task when the lookup can run there directly.
asio::awaitable<void> answer_on_pool(Server& server, StreamJob& job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&server, &job](auto handler) {
        if (server.direct_lookups.fetch_add(1) < server.options.direct_lookups) {
          asio::post(server.blocking, [&server, &job, handler = std::move(handler)]() mutable {
            const bool found = locate(server, job);
            server.direct_lookups.fetch_sub(1);
            if (found) open_track_file(server, job);
            resume(std::move(handler));
          });
          return;
        }
        server.direct_lookups.fetch_sub(1);
        asio::post(server.lookups, [&server, &job, handler = std::move(handler)]() mutable {
          if (!locate(server, job)) return resume(std::move(handler));
          asio::post(server.blocking, [&server, &job, handler = std::move(handler)]() mutable {
            open_track_file(server, job);
            resume(std::move(handler));
          });
        });
      },
      asio::use_awaitable);
}

// The next batch of a body, read on the blocking pool while the previous one is
// being written. Every `start` must be followed by `result` before the file or the
// buffer go away.
class ReadAhead {
 public:
  void start(Executor blocking, FileBody& file, std::vector<char>& buffer, std::size_t chunks) {
    done_ = false;
    asio::post(blocking, [this, &file, &buffer, chunks] {
      ReadOutcome outcome = read_chunks(file, buffer, chunks);
      std::move_only_function<void()> waiter;
      {
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
        done_ = true;
        waiter = std::move(waiter_);
      }
      if (waiter) waiter();
    });
  }

  asio::awaitable<ReadOutcome> result() {
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return outcome_;
    }
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (done_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiter_ = [handler = std::move(handler)]() mutable { resume(std::move(handler)); };
        },
        asio::use_awaitable);
    co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    co_return outcome_;
  }

 private:
  std::mutex mutex_;
  bool done_ = true;
  ReadOutcome outcome_;
  std::move_only_function<void()> waiter_;
};

bool host_allowed(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  std::string name(host.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name == HOST || name == "localhost";
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer input;
  StreamJob job;
  job.socket = stream.socket().native_handle();
  ReadAhead ahead;
  const std::size_t chunks = server->options.chunks_per_write;

  auto send = [&](const Reply& reply, bool head) -> asio::awaitable<bool> {
    std::string text = head_text(reply);
    std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(reply.body.data(), head ? 0 : reply.body.size())};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };

  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server->options.header_limit));
    stream.expires_after(server->options.idle_timeout);
    co_await http::async_read_header(stream, input, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      const auto* seen = static_cast<const char*>(input.data().data());
      if (std::string_view(seen, input.size()).starts_with("PRI * HTTP/2")) break;  // HTTP/2 is not spoken
      if (ec == http::error::header_limit) {
        stream.expires_after(std::chrono::seconds(5));
        const Reply too_large = bare(431, true);
        co_await send(too_large, false);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A malformed request gets an answer before the connection closes.
        stream.expires_after(std::chrono::seconds(5));
        const Reply malformed = bare(400, true);
        co_await send(malformed, false);
      }
      break;
    }
    stream.expires_never();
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
      // The one route, GET (and HEAD) "/stream".
      std::optional<std::string> range;
      if (auto it = req.find(http::field::range); it != req.end()) range.emplace(it->value());
      job.start(std::move(*id), std::move(range), head, close);
      // (Operations are built as named values first: g++ 12 mishandles temporaries
      // with destructors inside co_await expressions.)
      auto answering = answer_on_pool(*server, job);
      co_await std::move(answering);
      if (!job.file_answer) reply = std::move(job.reply);
    }

    if (!job.file_answer) {
      if (close) reply.close = true;
      if (!co_await send(reply, head)) break;
      if (reply.close) break;
      continue;
    }

    // File answer: write what the pool could not send at once, then the rest of the
    // body, reading each next batch while the previous one is written.
    job.file_answer = false;
    std::size_t head_left = job.file_head.size() - std::min(job.sent, job.file_head.size());
    std::size_t body_done = job.sent - (job.file_head.size() - head_left);
    std::size_t size = job.first.size;
    bool ok = job.first.ok;
    int current = 0;
    for (;;) {
      const bool more = ok && job.file.remaining > 0;
      if (more) ahead.start(server->blocking, job.file, job.buffers[1 - current], chunks);
      if (head_left > 0 || body_done < size) {
        std::array<asio::const_buffer, 2> parts{
            asio::buffer(job.file_head.data() + job.file_head.size() - head_left, head_left),
            asio::buffer(job.buffers[current].data() + body_done, size - body_done)};
        auto writing = asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(writing);
      }
      head_left = 0;
      body_done = 0;
      if (!more) break;
      auto reading = ahead.result();
      ReadOutcome piece = co_await std::move(reading);
      if (ec) break;
      size = piece.size;
      ok = piece.ok;
      current = 1 - current;
    }
    const bool finished = !ec && ok && job.file.remaining == 0;
    job.file.reset();
    if (!finished || job.close) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(server->executor));
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      shell::log::error(LOG_TARGET, "accept error: {}", ec.message());
      asio::steady_timer pause(server->executor, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(server, std::move(socket)), asio::detached);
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

// ---------------------------------------------------------------- plugin

stream::TrackLookup library_track_lookup(shell::App& app) {
  return library_track_lookup([&app] { return app.try_state<DBState>(); }, OpenedFiles::of(app));
}

stream::TrackLookup library_track_lookup(std::function<std::shared_ptr<DBState>()> library,
                                         std::shared_ptr<const OpenedFiles> opened) {
  return [library = std::move(library), opened = std::move(opened)](const std::string& id) -> stream::LookupResult {
    // A file the user opened with the player plays whether or not the library has it.
    auto or_opened = [&](stream::LookupResult otherwise) -> stream::LookupResult {
      if (opened) {
        if (auto path = opened->path_of(id)) return stream::TrackFound{std::move(*path)};
      }
      return otherwise;
    };
    auto state = library();
    if (!state) return or_opened(stream::LibraryNotReady{});
    Result<std::optional<Track>> found = [&] {
      DbGuard guard = state->lock_db();
      return get_track_by_id(*guard, id);
    }();  // the lock is released here, before any file is touched
    if (!found) return or_opened(stream::LookupFailed{found.error().display()});
    if (!*found) return or_opened(stream::TrackNotFound{});
    return stream::TrackFound{std::move((*found)->path)};
  };
}

void run_stream_server(shell::App& app, StreamListener listener) {
  stream::start_stream_server(app.runtime().executor(), app.runtime().blocking_executor(), std::move(listener),
                              library_track_lookup(app));
}

namespace plugins {

shell::Plugin stream_server_plugin(StreamListener listener) {
  shell::Plugin plugin;
  plugin.name = "stream-server";
  plugin.init_script = stream_url_script(listener.port);
  auto held = std::make_shared<StreamListener>(std::move(listener));
  plugin.setup = [held](shell::App& app) -> std::expected<void, std::string> {
    if (held->fd >= 0) {
      StreamListener mine = std::move(*held);
      app.runtime().spawn([&app, l = std::make_shared<StreamListener>(std::move(mine))]() mutable {
        run_stream_server(app, std::move(*l));
      });
    }
    return {};
  };
  return plugin;
}

shell::Plugin init_stream_server() {
  auto listener = bind_stream_listener();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    std::exit(101);
  }
  return stream_server_plugin(std::move(*listener));
}

}  // namespace plugins
}  // namespace sonavel
