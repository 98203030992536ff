#pragma once
// The audio stream server: a small HTTP/1 server on 127.0.0.1 through which the
// page's audio element fetches a library track's file by id, whole or as one byte
// range ("GET /stream?track_id=<id>").
//
// Start-up binds the listener on the main thread (`bind_stream_listener`), puts the
// URL into a start-up script (`stream_url_script`) and registers the plugin
// (`stream_server_plugin`), whose setup hook starts serving on the shell's runtime.
//
// The server core (`start_stream_server`) knows nothing of the database: the track
// lookup is injected, so it can be served and tested with any source of tracks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "shell/app.hpp"
#include "shell/http_range.hpp"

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

// `window.__QUORVEL_STREAM_SERVER_URL = "http://127.0.0.1:<port>";`
std::string stream_url_script(std::uint16_t port);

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

// Looks one track up by id. May block (it waits for the library lock); the server
// calls it on the blocking pool, from a few threads at once at most
// (`ServerOptions::direct_lookups` + 1).
using TrackLookup = std::function<LookupResult(const std::string& track_id)>;

// ------------------------------------------------------------------ request pieces

// Extension-to-MIME table, searched in order.
struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};
inline constexpr MimeEntry AUDIO_MIME_TYPES[] = {
    {"mp3", "audio/mpeg"}, {"aac", "audio/aac"},   {"m4a", "audio/mp4"},
    {"3gp", "audio/3gpp"}, {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
    {"opus", "audio/opus"}, {"flac", "audio/flac"}, {"weba", "audio/webm"},
};

// The MIME type for a stored path, chosen by its extension (lower-cased); none when
// the extension is missing or not an audio one.
std::optional<std::string_view> mime_for_path(std::string_view path);

using shell::ByteRange;
using shell::parse_range;

// The request's `track_id`, read from the query string as a form would be; the error
// is the 400 answer's text (missing or duplicate field).
std::expected<std::string, std::string> parse_stream_query(std::string_view query);

// ------------------------------------------------------------------ server

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;         // bytes of request line and headers
  std::chrono::seconds idle_timeout{30};        // to receive a request's headers
  std::size_t chunks_per_write = 64;            // 4096-byte reads gathered into one socket write
  std::size_t direct_lookups = 2;               // lookups run in their request's own blocking task;
                                                // more wait their turn in a queue of their own
};

// Serves on `listener` until the process ends: connections on `executor`, file work
// and lookups on `blocking`. Prints the start line; returns at once.
void start_stream_server(boost::asio::thread_pool::executor_type executor,
                         boost::asio::thread_pool::executor_type blocking, StreamListener listener,
                         TrackLookup lookup, ServerOptions options = {});

}  // namespace stream

class DBState;
class OpenedFiles;

// The lookup against the library held in the shell's state registry: not ready until
// the database is registered, then one query under the library lock. An id the
// library does not yield (not open yet, unknown, failed) is looked up among the
// files the user opened with the player (the app's `OpenedFiles`), so these play
// even when they are not in the library.
stream::TrackLookup library_track_lookup(shell::App& app);
// The same against whatever `library` yields (null: not open yet), then `opened`.
stream::TrackLookup library_track_lookup(std::function<std::shared_ptr<DBState>()> library,
                                         std::shared_ptr<const OpenedFiles> opened = nullptr);

// Starts serving on the app's runtime with the library lookup.
void run_stream_server(shell::App& app, StreamListener listener);

namespace plugins {

// Plugin "stream-server": the URL start-up script and a setup hook that starts the
// server. Dropping the plugin before its setup ran closes the listener.
shell::Plugin stream_server_plugin(StreamListener listener);

// Binds the listener and returns the plugin; when the socket cannot be set up,
// writes the error to standard error and ends the process with status 101.
shell::Plugin init_stream_server();

}  // namespace plugins
}  // namespace sonavel
