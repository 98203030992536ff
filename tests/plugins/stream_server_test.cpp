// Plugin "stream-server" on a real loopback listener: the library's lookup, files
// opened with the player, and the server under load beside the library's commands
// and the settings, through the real plugins and the command bridge.
#include "plugins/stream_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/config.hpp"
#include "libs/database/db_state.hpp"
#include "libs/database/queries.hpp"
#include "libs/opened_files.hpp"
#include "plugins/config.hpp"
#include "plugins/db.hpp"
#include "shell/bridge.hpp"
#include "shell/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using namespace sonavel::testing;

TEST(StreamListenerTest, BindsLoopbackWithAFreshPortAndScript) {
  auto a = bind_stream_listener();
  auto b = bind_stream_listener();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port, 0);
  EXPECT_NE(a->port, b->port);
  EXPECT_TRUE(::fcntl(a->fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(a->fd, F_GETFD) & FD_CLOEXEC);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(a->fd, reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(stream_url_script(8123), "window.__QUORVEL_STREAM_SERVER_URL = \"http://127.0.0.1:8123\";");
}

TEST(StreamListenerTest, PluginDroppedBeforeSetupClosesTheListener) {
  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const int fd = listener->fd;
  const auto port = listener->port;
  {
    shell::Plugin plugin = plugins::stream_server_plugin(std::move(*listener));
    EXPECT_EQ(plugin.name, "stream-server");
    EXPECT_EQ(plugin.init_script, stream_url_script(port));
    EXPECT_TRUE(plugin.commands.empty());
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open while the plugin lives";
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(StreamListenerTest, PluginServesLibraryTracksOnceTheDatabaseIsOpen) {
  sonavel::testing::FakeApp app;
  TempDir dir;
  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  auto get = [port](std::string_view id) { return get_track(port, id); };

  // Queued before the server runs, and before the library is open: 503.
  auto early = std::async(std::launch::async, get, "x");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(app.add_plugin(plugins::stream_server_plugin(std::move(*listener))));
  Response r = early.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers, kEmpty);

  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  Track track;
  track.id = "0b2c1e4e-3d9a-3f57-9a51-1f1f6c0a2b11";
  track.path = dir.write("song.ogg", "OggS-bytes").string();
  ASSERT_TRUE(insert_track(**conn, track));
  auto state = std::make_shared<DBState>(std::move(*conn));
  app.manage(state);

  EXPECT_EQ(get("nope").status, 404);
  r = get(track.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/ogg");
  EXPECT_EQ(r.body, "OggS-bytes");

  // While a scan holds the library lock the request waits, then gets its answer.
  std::optional<DbGuard> scan(state->lock_db());
  auto waiting = std::async(std::launch::async, get, track.id);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  scan.reset();
  EXPECT_EQ(waiting.get().status, 200);
}

// Files opened with the player (command line, a later launch) are served although
// they are not in the library, also before the library is open; the library wins for
// an id it has, and an id that neither knows stays unknown.
TEST(StreamListenerTest, PluginServesOpenedFilesOutsideTheLibrary) {
  sonavel::testing::FakeApp app;
  TempDir dir;
  const std::string bytes = pattern_bytes(1000, 3);
  Track opened_track;
  opened_track.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a01";
  opened_track.path = dir.write("outside/opened.flac", bytes).string();
  Track shared;  // opened, and in the library under another path
  shared.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a02";
  shared.path = dir.write("outside/shared.mp3", "opened copy").string();
  OpenedFiles::of(app)->add({opened_track, shared});

  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  ASSERT_TRUE(app.add_plugin(plugins::stream_server_plugin(std::move(*listener))));
  auto get = [port](std::string_view id, std::string_view extra = "") { return get_track(port, id, extra); };
  auto expect_opened_file = [&] {
    Response r = get(opened_track.id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, file_headers("audio/flac", 1000));
    EXPECT_TRUE(r.body == bytes);
    r = get(opened_track.id, "Range: bytes=100-199\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers, file_headers("audio/flac", 100, "bytes 100-199/1000"));
    EXPECT_TRUE(r.body == bytes.substr(100, 100));
  };

  {
    SCOPED_TRACE("library not open yet");
    expect_opened_file();
    EXPECT_EQ(get("unknown").status, 503);
  }

  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  Track in_library = shared;
  in_library.path = dir.write("library/shared.mp3", "library copy").string();
  ASSERT_TRUE(insert_track(**conn, in_library));
  app.manage(std::make_shared<DBState>(std::move(*conn)));

  {
    SCOPED_TRACE("library open");
    expect_opened_file();
    EXPECT_EQ(get("unknown").status, 404);
    EXPECT_EQ(get("").status, 404);
    EXPECT_EQ(get(shared.id).body, "library copy");
  }

  // A later hand-over reaches the running server.
  Track later = opened_track;
  later.id = "5a1e7a6c-0f6e-3c55-8f0b-6d3b8c1f0a03";
  later.path = dir.write("outside/later.ogg", "OggS").string();
  EXPECT_EQ(get(later.id).status, 404);
  OpenedFiles::of(app)->add({later});
  Response r = get(later.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OggS");
}

// ------------------------------------------------------------------ under load

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<DBState> open_library(FakeApp& app, const TempDir& dir) {
  if (!app.add_plugin(plugins::database_plugin(dir.path()))) return nullptr;
  std::shared_ptr<DBState> state;
  eventually([&] { return (state = app.try_state<DBState>()) != nullptr; });
  return state;
}

// Reads one response's body as fast as it comes, counting the bytes.
struct FullRateReader {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  int fd = -1;

  FullRateReader(std::uint16_t port, std::string_view id) {
    fd = connect_to(port);
    send_all(fd, fmt::format("GET /stream?track_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", id, port));
    thread = std::thread([this] {
      std::vector<char> buf(256 * 1024);
      while (!stop) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        bytes += static_cast<std::uint64_t>(n);
      }
    });
  }
  ~FullRateReader() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  // Bytes per second over `window`.
  double rate(std::chrono::milliseconds window) {
    const auto before = bytes.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto after = bytes.load();
    return static_cast<double>(after - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

// The road fault from the user trials: while a scan holds the library, the page's
// commands queue up for it; a track that is already playing must go on at its pace,
// and the commands then run in the order they arrived.
TEST(StreamServerUnderLoad, APlayingTrackKeepsItsRateWhileAScanHoldsTheLibraryAndCommandsWait) {
  FakeApp app;  // a blocking pool of 4 threads: far fewer than the waiting commands
  TempDir dir;
  auto state = open_library(app, dir);
  ASSERT_TRUE(state);
  Track track;
  track.id = "3f1e0c4d-7a55-3b1e-8d4c-2b6f9e0a1c77";
  track.path = (dir / "long.flac").string();
  {
    std::ofstream(track.path).put('f');
    std::filesystem::resize_file(track.path, std::uint64_t{64} << 30);  // sparse: long enough never to end here
    auto guard = state->lock_db();
    ASSERT_TRUE(insert_track(*guard, track));
  }
  auto listener = bind_stream_listener();
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  ASSERT_TRUE(app.add_plugin(plugins::stream_server_plugin(std::move(*listener))));

  FullRateReader playing(port, track.id);
  ASSERT_TRUE(eventually([&] { return playing.bytes > 0; }));
  const double idle = playing.rate(400ms);
  ASSERT_GT(idle, 0);

  shell::Bridge bridge(app, app.plugins_, nullptr, app.context_.origin());
  constexpr int kCommands = 100;
  std::atomic<int> done{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  double busy = 0;
  {
    std::optional<DbGuard> scan(state->lock_db());
    for (int i = 0; i < kCommands; ++i) {
      shell::Json args = {{"name", fmt::format("p{:03}", i)}, {"ids", shell::Json::array()}};
      bridge.invoke({"database", "create_playlist", std::move(args), "main", app.context_.origin()},
                    [&](shell::CommandReply reply) {
                      if (!reply) {
                        std::lock_guard lock(errors_mutex);
                        errors.push_back(reply.error().dump());
                      }
                      ++done;
                    });
      // Command i is in the queue before command i + 1 is sent.
      if (!eventually([&] { return state->queued() >= static_cast<std::uint64_t>(i) + 2; }, 2000ms)) {
        ADD_FAILURE() << "command " << i << " never reached the library lock";
        break;
      }
    }
    busy = playing.rate(400ms);
    EXPECT_EQ(done, 0) << "nothing runs while the scan holds the library";
  }
  // Half the rate before, or where that is far beyond what any track needs (a busy
  // machine measures the two halves unevenly), 8 MB/s: seven times the densest
  // lossless stereo stream. A track starved of the pool gets next to nothing.
  EXPECT_GT(busy, std::min(idle / 2, 8e6)) << "bytes/s: " << busy << " with the commands waiting, " << idle << " before";

  ASSERT_TRUE(eventually([&] { return done == kCommands; }, 20000ms)) << done << " of " << kCommands << " answered";
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<std::string> names;
  {
    auto guard = state->lock_db();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(guard->raw(), "SELECT name FROM playlists ORDER BY rowid", -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kCommands; ++i) expected.push_back(fmt::format("p{:03}", i));
  EXPECT_EQ(names, expected) << "the commands ran in the order they arrived";
}

// With the usual desktop limit of 1,024 open files (hard as well, so it cannot be
// raised), 1,100 idle connections to the stream port leave room for a new track and a
// settings save. The player runs in a child process under that limit; the
// connections come from this one.
TEST(StreamServerUnderLoad, IdleConnectionsUnderALowFileLimitLeaveRoomForANewTrackAndASettingsSave) {
  constexpr int kIdle = 1100;
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < kIdle + 200) GTEST_SKIP() << "this process may not open enough files";
  shell::raise_open_file_limit();

  TempDir dir;
  const std::string bytes = pattern_bytes(200 * 1024, 5);
  Track track;
  track.id = "7c2d4b1a-9e0f-3a6b-8c5d-4e3f2a1b0c99";
  track.path = dir.write("new/track.mp3", bytes).string();

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    auto answer = [&](const std::string& text) {
      std::string line = text + "\n";
      (void)!::write(from_child[1], line.data(), line.size());
    };
    rlimit low{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(3);
    shell::raise_open_file_limit();  // what start-up does: nothing to gain here
    {
      FakeApp app;
      auto manager = std::make_shared<ConfigManager>(dir / "config.toml", default_config());
      if (!app.add_plugin(plugins::config_plugin(manager))) std::_Exit(4);
      auto state = open_library(app, dir);
      if (!state) std::_Exit(5);
      {
        auto guard = state->lock_db();
        if (!insert_track(*guard, track)) std::_Exit(6);
      }
      auto listener = bind_stream_listener();
      if (!listener) std::_Exit(7);
      const auto port = listener->port;
      if (!app.add_plugin(plugins::stream_server_plugin(std::move(*listener)))) std::_Exit(8);
      answer(std::to_string(port));
      char command = 0;
      while (::read(to_child[0], &command, 1) == 1 && command != 'q') {
        Config changed = manager->read_config();
        changed.audio_volume = 0.25f;
        auto saved = app.invoke("config", "set_config", {{"config", config_to_json_value(changed)}});
        answer(saved ? "saved" : saved.error().dump());
      }
    }
    std::_Exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto read_line = [&] {
    std::string line;
    char c;
    pollfd p{from_child[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1 && ::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string port_text = read_line();
  ASSERT_FALSE(port_text.empty()) << "the player did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_to(port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  std::this_thread::sleep_for(1500ms);  // all of them idle for a while

  Response r = get_track(port, track.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == bytes) << r.body.size() << " bytes";
  (void)!::write(to_child[1], "s", 1);
  EXPECT_EQ(read_line(), "saved");
  std::error_code ec;
  EXPECT_NE(std::filesystem::file_size(dir / "config.toml", ec), 0u) << ec.message();

  for (int fd : idle) ::close(fd);
  (void)!::write(to_child[1], "q", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace sonavel
