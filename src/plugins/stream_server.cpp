#include "plugins/stream_server.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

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

// Read-only connections to the library file for the server's lookups. A lookup on one
// of them does not queue behind library commands or a scan: in WAL mode SQLite lets it
// read what was last committed while a writer works, so an edit or a removal is seen
// by the first lookup after it commits, and a scan's tracks once the scan commits.
// Every write goes through the library's own connection, which this never uses.
class LibraryReaders {
 public:
  LibraryReaders(std::string file, std::size_t most) : file_(std::move(file)), most_(most) {}

  // `get_track_by_id` on a reader; nullopt when no reader can be opened (the lookup
  // then goes through the library lock).
  std::optional<Result<std::optional<Track>>> find(std::string_view id) {
    if (file_.empty()) return std::nullopt;
    std::unique_ptr<db::Connection> conn;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!idle_.empty()) {
          conn = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (open_ < most_) {
          ++open_;
          break;
        }
        freed_.wait(lock);  // all readers busy, each for a few microseconds
      }
    }
    if (!conn) {
      auto opened = db::Connection::open_read_only(file_);
      if (!opened) {
        {
          std::lock_guard lock(mutex_);
          --open_;
        }
        freed_.notify_one();
        return std::nullopt;
      }
      conn = std::move(*opened);
    }
    auto found = get_track_by_id(*conn, id);
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
    return found;
  }

 private:
  const std::string file_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<db::Connection>> idle_;
  std::size_t open_ = 0;  // readers that exist, idle or lent
};

constexpr std::size_t MAX_READERS = 4;

// The readers for whichever library the registry holds (a test may swap it).
struct ReadersOfLibrary {
  std::mutex mutex;
  std::weak_ptr<DBState> owner;
  std::shared_ptr<LibraryReaders> readers;

  std::shared_ptr<LibraryReaders> of(const std::shared_ptr<DBState>& state) {
    std::lock_guard lock(mutex);
    if (!readers || owner.owner_before(state) || state.owner_before(owner)) {
      owner = state;
      readers = std::make_shared<LibraryReaders>(state->file(), MAX_READERS);
    }
    return readers;
  }
};

boost::asio::awaitable<stream::LookupResult> look_up(std::shared_ptr<DBState> state,
                                                     std::shared_ptr<ReadersOfLibrary> readers,
                                                     std::shared_ptr<const OpenedFiles> opened, std::string id) {
  if (!state) co_return or_opened(opened, id, stream::LibraryNotReady{});
  Result<std::optional<Track>> found;
  if (auto read = readers->of(state)->find(id)) {
    found = std::move(*read);
  } else {
    auto waiting = state->lock();
    DbGuard guard = co_await std::move(waiting);
    found = get_track_by_id(*guard, id);
  }  // the lock is released here, before any file is touched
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
  return [library = std::move(library), opened = std::move(opened),
          readers = std::make_shared<ReadersOfLibrary>()](std::string id) {
    return look_up(library(), readers, opened, std::move(id));
  };
}

void run_stream_server(shell::App& app, StreamListener listener) {
  stream::start_stream_server(app.runtime().executor(), std::move(listener),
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
