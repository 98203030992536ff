#include "plugins/stream_server.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/database/db_state.hpp"
#include "libs/database/queries.hpp"
#include "libs/opened_files.hpp"

namespace sonavel {

std::string stream_url_script(std::uint16_t port) {
  return fmt::format("window.__QUORVEL_STREAM_SERVER_URL = \"http://127.0.0.1:{}\";", port);
}

namespace {

// A file the user opened with the player plays whether or not the library has it.
stream::LookupResult or_opened(const std::shared_ptr<const OpenedFiles>& opened, const std::string& id,
                               stream::LookupResult otherwise) {
  if (opened) {
    if (auto path = opened->path_of(id)) return stream::TrackFound{std::move(*path)};
  }
  return otherwise;
}

boost::asio::awaitable<stream::LookupResult> look_up(std::shared_ptr<DBState> state,
                                                     std::shared_ptr<const OpenedFiles> opened, std::string id) {
  if (!state) co_return or_opened(opened, id, stream::LibraryNotReady{});
  Result<std::optional<Track>> found;
  bool passed_on = false;
  {
    auto waiting = state->lock();
    DbGuard guard = co_await std::move(waiting);
    found = get_track_by_id(*guard, id);
    passed_on = state->queued() > 1;  // others wait: the lock passes to the next one
  }  // the lock is released here, before any file is touched
  if (passed_on) {
    // The next holder is resumed on this thread once this step of ours ends, which
    // would be after the file has been opened and its first part read and sent:
    // under load the lock would stay idle for that long. Step aside, so it goes on
    // at once, and this request continues right after it or on another thread.
    auto yielding = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await std::move(yielding);
  }
  if (!found) co_return or_opened(opened, id, stream::LookupFailed{found.error().display()});
  if (!*found) co_return or_opened(opened, id, stream::TrackNotFound{});
  co_return stream::TrackFound{std::move((*found)->path)};
}

}  // namespace

stream::TrackLookup library_track_lookup(shell::App& app) {
  return library_track_lookup([&app] { return app.try_state<DBState>(); }, OpenedFiles::of(app));
}

stream::TrackLookup library_track_lookup(std::function<std::shared_ptr<DBState>()> library,
                                         std::shared_ptr<const OpenedFiles> opened) {
  return [library = std::move(library), opened = std::move(opened)](std::string id) {
    return look_up(library(), opened, std::move(id));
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
