#pragma once
// The audio stream server: a small HTTP/1 server on 127.0.0.1 through which the
// page's audio element fetches a track's file by id, whole or as one byte range
// ("GET /stream?track_id=<id>").
//
// The server knows nothing of the library: the track lookup is injected, so it can be
// served and tested with any source of tracks.
//
// Threads: the accept loop runs on the runtime's task pool; each connection is a
// coroutine on the pool for blocking work, so opening a file and reading its body
// (reads of at most 4096 bytes, never more than `read_ahead` bytes beyond what the
// connection's socket has taken) run there without a hand-off between pools. Every
// wait (for the socket, or for the library lock in a lookup) is awaited and holds no
// thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/stream/peer.hpp"
#include "libs/stream/request.hpp"

namespace sonavel {

// The bound, listening, non-blocking loopback socket and its port. Move-only; closes
// the socket when dropped without having been handed to the server.
struct StreamListener {
  int fd = -1;
  std::uint16_t port = 0;

  StreamListener() = default;
  StreamListener(int fd_, std::uint16_t port_) : fd(fd_), port(port_) {}
  StreamListener(StreamListener&& other) noexcept;
  StreamListener& operator=(StreamListener&& other) noexcept;
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;
  ~StreamListener();

  // Gives up ownership of the socket and returns it.
  int release();
};

// Creates the listener on 127.0.0.1, port chosen by the system (close-on-exec,
// SO_REUSEADDR, backlog 128, non-blocking). The error is the whole message for
// standard error: "Failed to bind stream server: ...",
// "Failed to set stream server listener to non-blocking: ..." or the details of
// reading the local address.
std::expected<StreamListener, std::string> bind_stream_listener();

namespace stream {

// ------------------------------------------------------------------ track lookup

struct TrackFound {
  std::string path;  // the file's path exactly as stored in the library
};
struct TrackNotFound {};
struct LookupFailed {
  std::string message;
};
struct LibraryNotReady {};  // the library database is not open yet

using LookupResult = std::variant<TrackFound, TrackNotFound, LookupFailed, LibraryNotReady>;

// Looks one track up by id. Awaited in the connection's coroutine: it may wait (for
// the library lock) without holding a thread, and should do only brief work itself.
using TrackLookup = std::function<boost::asio::awaitable<LookupResult>(std::string track_id)>;

// ------------------------------------------------------------------ server

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;     // bytes of request line and headers
  std::chrono::seconds idle_timeout{30};    // to receive a request's headers
  // An answer's reader that has taken nothing of it for this long is closed, so a
  // stalled reader frees its place under the connection cap.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::size_t read_ahead = 64 * 1024;       // body bytes read but not yet taken by the socket
  // Open connections at most; 0: 512, or fewer when the process may open few files
  // (half of what the open-file limit leaves after `fd_reserve`), so the library, the
  // settings and scans always find descriptors.
  std::size_t max_connections = 0;
  std::size_t fd_reserve = 256;
  // At the cap, the oldest connection that has waited this long for a request is
  // closed to make room; while none has, new connections wait in the backlog.
  std::chrono::milliseconds idle_grace{1000};
  // Where the owners of connections are asked of socket diagnostics; none for the
  // kernel's, through netlink (another source answers in the kernel's place).
  DiagQuery socket_diag;
};

// The connection cap `options` gives with the process's current open-file limit.
std::size_t connection_cap(const ServerOptions& options);

// Serves on `listener` until the process ends: the accept loop on `executor`,
// connections with their file work on `blocking`. Prints the start line; returns at once.
// Only connections from processes of this process's user are served: loopback is
// shared by every user of the machine, and the server hands out the user's files.
void start_stream_server(boost::asio::thread_pool::executor_type executor,
                         boost::asio::thread_pool::executor_type blocking, StreamListener listener,
                         TrackLookup lookup, ServerOptions options = {});

}  // namespace stream
}  // namespace sonavel
