#pragma once
// Plugin "stream-server": start-up binds the listener on the main thread
// (`bind_stream_listener`), puts the URL into a start-up script (`stream_url_script`)
// and registers the plugin (`stream_server_plugin`), whose setup hook starts serving
// the library's tracks on the shell's runtime. The server is `libs/stream`.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/stream/server.hpp"
#include "shell/app.hpp"

namespace sonavel {

// `window.__QUORVEL_STREAM_SERVER_URL = "http://127.0.0.1:<port>";`
std::string stream_url_script(std::uint16_t port);

class DBState;
class OpenedFiles;

// The lookup against the library held in the shell's state registry: not ready until
// the database is registered, then one query under the library lock (awaited, so a
// request waiting behind a scan holds no thread). An id the library does not yield
// (not open yet, unknown, failed) is looked up among the files the user opened with
// the player (the app's `OpenedFiles`), so these play even when they are not in the
// library.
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
