#include "plugins/stream_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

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

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  for (unsigned char c : value) {
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  }
  constexpr std::string_view prefix = "bytes=";
  if (!value.starts_with(prefix)) return std::nullopt;
  std::string_view rest = value.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(rest.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view end_text = rest.substr(dash + 1);
  std::optional<std::uint64_t> end;
  if (end_text.empty()) {
    if (size == 0) return std::nullopt;
    end = size - 1;
  } else {
    end = parse_u64(end_text);
    if (!end) return std::nullopt;
  }
  if (*start > *end || *end >= size) return std::nullopt;
  return ByteRange{*start, *end};
}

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

// Runs `work` on `where` and resumes the awaiting coroutine on its own executor
// with the result.
template <class R, class Where, class F>
asio::awaitable<R> run_on(Where where, F work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [where](auto handler, F work) {
        asio::post(where, [handler = std::move(handler), work = std::move(work)]() mutable {
          R result = work();
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            handler(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

struct Server {
  Executor executor;
  Executor blocking;
  asio::strand<Executor> lookups;  // one lookup at a time: they all wait for the same lock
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
  FileBody(FileBody&& o) noexcept : fd(o.fd), remaining(o.remaining) { o.fd = -1; }
  FileBody& operator=(FileBody&& o) noexcept {
    std::swap(fd, o.fd);
    std::swap(remaining, o.remaining);
    return *this;
  }
  ~FileBody() {
    if (fd >= 0) ::close(fd);
  }
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;                // small texts
  std::shared_ptr<FileBody> file;  // or a file's bytes
  bool close = false;              // end the connection after this answer
};

Reply bare(unsigned status, bool close = false) {
  Reply r;
  r.status = status;
  r.close = close;
  return r;
}

// Reads the next piece of a file body into `buffer`: up to `chunks` reads of at most
// 4096 bytes, never past what the response announced. Empty with `ok` false: the
// read failed or the file ended early.
struct ReadOutcome {
  std::size_t size = 0;
  bool ok = true;
};

ReadOutcome read_chunks(FileBody& file, std::vector<char>& buffer, std::size_t chunks) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.remaining, chunks * CHUNK_SIZE));
  buffer.resize(std::max(buffer.size(), want));
  std::size_t got = 0;
  while (got < want) {
    std::size_t n = std::min(CHUNK_SIZE, want - got);
    ssize_t r = ::read(file.fd, buffer.data() + got, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {got, false};
    }
    if (r == 0) return {got, false};  // the file shrank under us
    got += static_cast<std::size_t>(r);
  }
  file.remaining -= got;
  return {got, true};
}

// Everything the file side of a stream answer needs, done on the blocking pool.
struct Opened {
  Reply reply;
  ReadOutcome first;
};

Opened open_track_file(const std::string& path, std::string_view mime, const std::optional<std::string>& range_header,
                       bool head, std::vector<char>& buffer, std::size_t chunks) {
  // Non-blocking open, so a FIFO cannot hold the request; only regular files are served.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {bare(404), {}};
  auto file = std::make_shared<FileBody>();
  file->fd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {bare(500), {}};
  if (!S_ISREG(st.st_mode)) return {bare(404), {}};
  const auto size = static_cast<std::uint64_t>(st.st_size);

  Reply reply;
  std::optional<ByteRange> range;
  if (range_header) {
    range = parse_range(*range_header, size);
    if (!range) return {bare(416), {}};
    if (::lseek(fd, static_cast<off_t>(range->start), SEEK_SET) < 0) return {bare(500), {}};
  }
  reply.status = range ? 206 : 200;
  file->remaining = range ? range->length() : size;
  reply.headers.emplace_back("Content-Type", std::string(mime));
  reply.headers.emplace_back("Content-Length", std::to_string(file->remaining));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  if (range) reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));

  ReadOutcome first;
  if (!head && file->remaining > 0) first = read_chunks(*file, buffer, chunks);
  if (head) file->remaining = 0;
  reply.file = std::move(file);
  return {std::move(reply), first};
}

std::string head_text(const Reply& reply, std::size_t content_length, bool with_length) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
  for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (with_length) out += fmt::format("Content-Length: {}\r\n", content_length);
  if (reply.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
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

LookupResult safe_lookup(Server& server, const std::string& id) {
  try {
    return server.lookup(id);
  } catch (const std::exception& e) {
    return LookupFailed{e.what()};
  }
}

// Looks the track up (one lookup at a time, on the lookup strand) and, when it has an
// audio extension, goes straight on to its file on the blocking pool; resumes the
// awaiting coroutine with the answer.
asio::awaitable<Opened> find_and_open(Server& server, std::string id, std::optional<std::string> range, bool head,
                                      std::vector<char>& buffer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Opened)>(
      [&server, head, &buffer](auto handler, std::string id, std::optional<std::string> range) {
        asio::post(server.lookups, [&server, head, &buffer, handler = std::move(handler), id = std::move(id),
                                    range = std::move(range)]() mutable {
          auto finish = [](auto handler, Opened result) {
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              handler(std::move(result));
            });
          };
          LookupResult found = safe_lookup(server, id);
          if (std::holds_alternative<LibraryNotReady>(found)) return finish(std::move(handler), Opened{bare(503), {}});
          if (std::holds_alternative<LookupFailed>(found)) return finish(std::move(handler), Opened{bare(500), {}});
          if (std::holds_alternative<TrackNotFound>(found)) return finish(std::move(handler), Opened{bare(404), {}});
          std::string path = std::move(std::get<TrackFound>(found).path);
          auto mime = mime_for_path(path);
          if (!mime) return finish(std::move(handler), Opened{bare(415), {}});
          asio::post(server.blocking, [&server, head, &buffer, finish, handler = std::move(handler),
                                       path = std::move(path), mime = *mime, range = std::move(range)]() mutable {
            finish(std::move(handler),
                   open_track_file(path, mime, range, head, buffer, server.options.chunks_per_write));
          });
        });
      },
      asio::use_awaitable, std::move(id), std::move(range));
}

// The one route: GET (and HEAD) "/stream".
asio::awaitable<Opened> stream_track(Server& server, std::string_view query, std::optional<std::string> range_header,
                                     bool head, std::vector<char>& buffer) {
  auto id = parse_stream_query(query);
  if (!id) {
    Reply r;
    r.status = 400;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(id.error());
    co_return Opened{std::move(r), {}};
  }
  // (Operations are built as named values first: g++ 12 mishandles temporaries with
  // destructors inside co_await expressions.)
  auto answering = find_and_open(server, std::move(*id), std::move(range_header), head, buffer);
  Opened opened = co_await std::move(answering);
  co_return opened;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer input;
  std::vector<char> buffer;
  const std::size_t chunks = server->options.chunks_per_write;

  auto send = [&](const Reply& reply, bool head) -> asio::awaitable<bool> {
    const bool with_length = !reply.file;
    std::string text = head_text(reply, reply.body.size(), with_length);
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
    const bool has_body = !parser.is_done();
    Opened answer;
    auto host = req.find(http::field::host);
    std::string_view target(req.target().data(), req.target().size());
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (host == req.end() && req.version() == 11) {  // HTTP/1.1 requires a Host
      answer.reply = bare(400, true);
    } else if (host != req.end() && !host_allowed(std::string_view(host->value().data(), host->value().size()), server->port)) {
      // Only pages addressing this server by its loopback name may use it.
      answer.reply = bare(403, true);
    } else if (path != "/stream") {
      answer.reply = bare(404);
    } else if (req.method() != http::verb::get && !head) {
      answer.reply = bare(405);
      answer.reply.headers.emplace_back("Allow", "GET,HEAD");
    } else {
      std::optional<std::string> range;
      if (auto it = req.find(http::field::range); it != req.end()) range.emplace(it->value());
      auto handling = stream_track(*server, query, std::move(range), head, buffer);
      answer = co_await std::move(handling);
    }
    Reply& reply = answer.reply;
    if (has_body || !req.keep_alive()) reply.close = true;

    if (!reply.file) {
      if (!co_await send(reply, head)) break;
      if (reply.close) break;
      continue;
    }

    // File answer: the head together with the first piece of the body, then the rest
    // as the client takes it.
    std::string text = head_text(reply, 0, false);
    std::array<asio::const_buffer, 2> parts{asio::buffer(text), asio::buffer(buffer.data(), answer.first.size)};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !answer.first.ok) break;
    auto file = reply.file;
    while (file->remaining > 0) {
      auto read = [&] { return read_chunks(*file, buffer, chunks); };
      auto reading = run_on<ReadOutcome>(server->blocking, read);
      ReadOutcome piece = co_await std::move(reading);
      if (piece.size > 0) {
        co_await asio::async_write(stream, asio::buffer(buffer.data(), piece.size),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (!piece.ok) break;
    }
    if (ec || file->remaining > 0 || reply.close) break;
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
  auto server = std::make_shared<Server>(Server{executor, blocking, asio::make_strand(blocking), std::move(lookup),
                                                options, port});
  asio::co_spawn(executor, accept_loop(std::move(server), std::move(acceptor)), asio::detached);
}

}  // namespace stream

// ---------------------------------------------------------------- plugin

stream::TrackLookup library_track_lookup(shell::App& app) {
  return library_track_lookup([&app] { return app.try_state<DBState>(); });
}

stream::TrackLookup library_track_lookup(std::function<std::shared_ptr<DBState>()> library) {
  return [library = std::move(library)](const std::string& id) -> stream::LookupResult {
    auto state = library();
    if (!state) return stream::LibraryNotReady{};
    Result<std::optional<Track>> found = [&] {
      DbGuard guard = state->lock_db();
      return get_track_by_id(*guard, id);
    }();  // the lock is released here, before any file is touched
    if (!found) return stream::LookupFailed{found.error().display()};
    if (!*found) return stream::TrackNotFound{};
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
