// The "database" commands as the page calls them: command name and JSON arguments
// in, JSON or the error text out, through the shell's bridge.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <iostream>

#include <fmt/format.h>

#include "libs/database/library_fixture.hpp"
#include "libs/error.hpp"
#include "shell/bridge.hpp"
#include "shell/ipc.hpp"
#include "support/audio_fixtures.hpp"

namespace sonavel::testing {
namespace {

using shell::Json;

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.at("id").get<std::string>());
  return out;
}

// The text of a command's reply as the bridge writes it for the page.
std::string page_text(Library& lib, const std::string& command, Json args) {
  shell::Bridge bridge(lib.app, lib.app.plugins_, nullptr, lib.app.context_.origin());
  std::promise<shell::CommandReply> answer;
  bridge.invoke({"database", command, std::move(args), "main", lib.app.context_.origin()},
                [&](shell::CommandReply reply) { answer.set_value(std::move(reply)); });
  return shell::page_reply_text(answer.get_future().get());
}

TEST(DatabaseCommands, EmptyLibrary) {
  Library lib;
  for (const char* command : {"get_all_tracks", "get_artists", "get_compilation_albums", "get_all_playlists"}) {
    EXPECT_EQ(lib.ok(command), Json::array()) << command;
  }
  EXPECT_EQ(lib.ok("get_artist_tracks", {{"artist", "x"}}), Json::array());
  EXPECT_EQ(lib.ok("has_compilations"), Json(false));
  EXPECT_EQ(lib.ok("get_tracks", {{"ids", Json::array()}}), Json::array());
  EXPECT_EQ(lib.ok("reset"), Json(nullptr));
}

TEST(DatabaseCommands, TrackQueries) {
  Library lib;
  lib.add({make_track("a"), make_track("b")});
  EXPECT_EQ(ids_of(lib.ok("get_all_tracks")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(lib.ok("get_tracks", {{"ids", {"b", "a", "b", "x"}}})), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(lib.ok("get_track", {{"id", "a"}}), Json(make_track("a")));
  EXPECT_EQ(lib.ok("get_track", {{"id", "x"}}), Json(nullptr));
  EXPECT_EQ(lib.ok("get_artists"), Json::array({"Artist"}));
  auto groups = lib.ok("get_artist_tracks", {{"artist", "Artist"}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["label"], "Album");
  EXPECT_EQ(groups[0]["duration"], 360);
}

// The track lists are written as JSON text by hand, in the page's ASCII form: the page
// must read back exactly the value the JSON library gives for the same records.
TEST(DatabaseCommands, TrackListsAnswerTheLibrarysOwnJsonText) {
  Library lib;
  Track awkward = make_track("awk\"ward", "Ålbum \\ \t\x01", std::nullopt);
  awkward.title = "Ünïcode ♫ 𝄞 \x7f \"quoted\"\n";
  awkward.artists = {};
  awkward.genres = {"Rock", "", "日本語"};
  awkward.duration = 4294967295u;
  awkward.track_no = std::nullopt;
  awkward.track_of = 0;
  awkward.disk_no = 4294967295u;
  awkward.disk_of = 2;
  awkward.is_compilation = true;
  lib.add({make_track("a"), awkward, make_track("b")});
  const std::vector<Track> stored = [&] {
    auto guard = lib.state->lock_db();
    return get_all_tracks(*guard).value();
  }();
  ASSERT_EQ(stored.size(), 3u);

  auto text_of = [&](const std::string& command, Json args) {
    const std::string text = page_text(lib, command, std::move(args));
    EXPECT_TRUE(std::ranges::all_of(text, [](unsigned char c) { return c < 0x80; })) << command;
    return Json::parse(text);
  };
  EXPECT_EQ(text_of("get_all_tracks", Json::object()), shell::ipc_reply(Json(stored)));
  const std::vector<Track> picked = {stored[1], stored[0]};
  EXPECT_EQ(text_of("get_tracks", {{"ids", {stored[1].id, stored[0].id, "missing"}}}),
            shell::ipc_reply(Json(picked)));
}

// 120 MP3s of 4 KB, each with a title frame that inflates to 1 MiB: the library keeps
// what a real title holds, so the page's track list stays as small as the files.
TEST(DatabaseCommands, TrackListOfFilesWithInflatingTitlesStaysSmall) {
  Library lib;
  TempDir music;
  {
    const TempDir scratch;
    const std::string audio = read_file(testing::make_audio(scratch / "audio.mp3", 0.1));
    const std::string title = testing::id3_compressed_frame(
        "TIT2", testing::deflated("\x03" + std::string((1 << 20) - 1, 't')), 1 << 20, 4);
    const auto first = music.write("000.mp3", testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(title.size())) +
                                                  title + audio);
    ASSERT_LE(std::filesystem::file_size(first), 4096u);
    for (int i = 1; i < 120; ++i) std::filesystem::copy_file(first, music / fmt::format("{:03}.mp3", i));
  }
  EXPECT_EQ(lib.ok("scan_library", {{"importPaths", {music.path().string()}}, {"refresh", false}})["track_count"], 120);

  const std::string text = page_text(lib, "get_all_tracks", Json::object());
  // 4,096 bytes of title and some 300 of the rest of the record, a track.
  EXPECT_LT(text.size(), 120u * 4500);
  const Json tracks = Json::parse(text).at("value");
  ASSERT_EQ(tracks.size(), 120u);
  for (const auto& track : tracks) {
    const auto title = track["title"].get<std::string>();
    EXPECT_EQ(title.size(), 4096u);
    EXPECT_EQ(title.find_first_not_of('t'), std::string::npos);
  }

  // The page's own edit is the user's text, not a tag's: it is stored as typed.
  Json edit = tracks[0];
  edit["title"] = std::string(20000, 'e');
  lib.ok("update_track", {{"track", edit}});
  EXPECT_EQ(lib.ok("get_track", {{"id", edit["id"]}})["title"], edit["title"]);
}

TEST(DatabaseCommands, ShellAnswersBadCallsBeforeTheLock) {
  Library lib;
  // Hold the lock: a refusal must not wait for it.
  auto guard = lib.state->lock_db();
  struct Case { const char* command; Json args; std::string error; };
  const std::vector<Case> cases = {
      {"get_track", Json::object(),
       "invalid args `id` for command `get_track`: command get_track missing required key id"},
      {"get_tracks", {{"ids", "a"}},
       "invalid args `ids` for command `get_tracks`: invalid type: string \"a\", expected a sequence"},
      {"rename_playlist", {{"id", "p"}},
       "invalid args `name` for command `rename_playlist`: command rename_playlist missing required key name"},
      {"scan_library", {{"importPaths", Json::array()}},
       "invalid args `refresh` for command `scan_library`: command scan_library missing required key refresh"},
  };
  for (const auto& c : cases) {
    auto r = lib.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), Json(c.error));
  }
  auto unknown = lib.call("drop_everything");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), Json("command drop_everything not found"));
}

TEST(DatabaseCommands, UpdateTrack) {
  Library lib;
  lib.add({make_track("a"), make_track("b")});
  Json edit = Json(make_track("a"));
  edit["title"] = "New";
  edit["path"] = "/moved/a.mp3";
  edit["artists"] = Json::array();
  edit.erase("year");
  edit["unknown_key"] = 1;
  Json expected = edit;
  expected.erase("unknown_key");
  expected["year"] = nullptr;
  // Keys come back in record order whatever order they were sent in.
  EXPECT_EQ(lib.ok("update_track", {{"track", edit}}).dump(), Json(expected.get<Track>()).dump());
  EXPECT_EQ(lib.ok("get_track", {{"id", "a"}}), Json(expected.get<Track>()));

  Json too_big = Json(make_track("b"));
  too_big["year"] = 70000;
  EXPECT_EQ(lib.err("update_track", {{"track", too_big}}),
            "invalid args `track` for command `update_track`: invalid value: integer `70000`, expected an integer "
            "from 0 to 65535");

  // An edit of a track the library does not hold is reported, not claimed as saved.
  EXPECT_EQ(lib.err("update_track", {{"track", Json(make_track("ghost"))}}),
            "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(lib.ok("get_track", {{"id", "b"}}), Json(make_track("b")));
  EXPECT_EQ(lib.ok("get_all_tracks").size(), 2u);

  Json clash = Json(make_track("b"));
  clash["path"] = "/moved/a.mp3";
  EXPECT_EQ(lib.err("update_track", {{"track", clash}}),
            "error returned from database: (code: 2067) UNIQUE constraint failed: tracks.path");
}

TEST(DatabaseCommands, RemoveTracksAndReset) {
  Library lib;
  lib.add({make_track("a"), make_track("b"), make_track("c")});
  auto playlist = lib.ok("create_playlist", {{"name", "P"}, {"ids", {"a", "c"}}});
  EXPECT_EQ(lib.ok("remove_tracks", {{"ids", Json::array()}}), Json(nullptr));
  EXPECT_EQ(lib.ok("remove_tracks", {{"ids", {"a", "b", "a", "zzz"}}}), Json(nullptr));
  EXPECT_EQ(ids_of(lib.ok("get_all_tracks")), (std::vector<std::string>{"c"}));
  // Playlists keep the ids; the lookup leaves the removed track out.
  EXPECT_EQ(lib.ok("get_playlist", {{"id", playlist["id"]}})["tracks"], Json({"a", "c"}));
  EXPECT_EQ(ids_of(lib.ok("get_tracks", {{"ids", {"a", "c"}}})), (std::vector<std::string>{"c"}));

  EXPECT_EQ(lib.ok("reset"), Json(nullptr));
  EXPECT_EQ(lib.ok("get_all_tracks"), Json::array());
  EXPECT_EQ(lib.ok("get_all_playlists"), Json::array());
  lib.add({make_track("a")});  // the schema is still there
}

TEST(DatabaseCommands, Playlists) {
  Library lib;
  auto empty = lib.ok("create_playlist", {{"name", ""}, {"ids", Json::array()}});
  EXPECT_EQ(empty["name"], "");
  EXPECT_EQ(empty["tracks"], Json::array());
  EXPECT_EQ(empty["import_path"], Json(nullptr));

  auto mix = lib.ok("create_playlist", {{"name", "Mix"}, {"ids", {"x"}}, {"importPath", nullptr}});
  const Json id = mix["id"];
  EXPECT_EQ(lib.ok("set_playlist_tracks", {{"id", id}, {"tracks", {"x", "x", "y"}}})["tracks"], Json({"x", "x", "y"}));
  auto renamed = lib.ok("rename_playlist", {{"id", id}, {"name", "Renamed"}});
  EXPECT_EQ(renamed, Json(Playlist{id.get<std::string>(), "Renamed", {"x", "x", "y"}, std::nullopt}));
  EXPECT_EQ(lib.ok("get_playlist", {{"id", id}}), renamed);
  auto names = lib.ok("get_all_playlists");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1]["name"], "Renamed");

  const std::string no_rows = "no rows returned by a query that expected to return at least one row";
  EXPECT_EQ(lib.err("get_playlist", {{"id", "nope"}}), "Playlist not found");
  EXPECT_EQ(lib.err("rename_playlist", {{"id", "nope"}, {"name", "n"}}), no_rows);
  EXPECT_EQ(lib.err("set_playlist_tracks", {{"id", "nope"}, {"tracks", Json::array()}}), no_rows);

  lib.ok("create_playlist", {{"name", "Imported"}, {"ids", Json::array()}, {"importPath", "/lists/a.m3u"}});
  EXPECT_EQ(lib.err("create_playlist", {{"name", "Again"}, {"ids", Json::array()}, {"importPath", "/lists/a.m3u"}}),
            "error returned from database: (code: 2067) UNIQUE constraint failed: playlists.import_path");

  EXPECT_EQ(lib.ok("delete_playlist", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(lib.ok("delete_playlist", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(lib.ok("get_all_playlists").size(), 2u);
}

TEST(DatabaseCommands, ExportWritesRelativeLines) {
  Library lib;
  TempDir out;
  const std::string lists = (out / "lists").string();
  std::filesystem::create_directories(lists);
  Track a = make_track("a");
  a.path = (out / "music" / "a.mp3").string();
  Track b = make_track("b");
  b.path = lists + "/b.mp3";
  lib.add({a, b});
  auto playlist = lib.ok("create_playlist", {{"name", "P"}, {"ids", {"a", "b", "a", "z"}}});
  auto empty = lib.ok("create_playlist", {{"name", "E"}, {"ids", {"z"}}});

  const auto file = out / "lists" / "mix.m3u";
  out.write("lists/mix.m3u", "old content that is longer than the new one\n");
  lib.app.save_answers_.push_back(file);
  EXPECT_EQ(lib.ok("export_playlist", {{"id", playlist["id"]}}), Json(nullptr));
  EXPECT_EQ(read_file(file), "../music/a.mp3\nb.mp3\n");
  ASSERT_EQ(lib.app.file_dialogs_.size(), 1u);
  const auto& dialog = lib.app.file_dialogs_[0];
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].name, "playlist");
  EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"m3u"});
  EXPECT_TRUE(dialog.title.empty() && dialog.file_name.empty() && !dialog.directory);

  // Cancelling leaves an existing file as it was.
  EXPECT_EQ(lib.ok("export_playlist", {{"id", playlist["id"]}}), Json(nullptr));
  EXPECT_EQ(read_file(file), "../music/a.mp3\nb.mp3\n");

  lib.app.save_answers_.push_back(out / "empty");
  EXPECT_EQ(lib.ok("export_playlist", {{"id", empty["id"]}}), Json(nullptr));
  EXPECT_EQ(read_file(out / "empty"), "");
  struct stat st {};
  ASSERT_EQ(stat((out / "empty").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Unknown playlist: null and no dialog.
  EXPECT_EQ(lib.ok("export_playlist", {{"id", "nope"}}), Json(nullptr));
  EXPECT_EQ(lib.app.file_dialogs_.size(), 3u);

  // A folder that cannot be written to: the command has answered; nothing breaks.
  lib.app.save_answers_.push_back(out / "no-such-folder" / "x.m3u");
  EXPECT_EQ(lib.ok("export_playlist", {{"id", playlist["id"]}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(out / "no-such-folder"));
}

TEST(DatabaseCommands, ScanOfEmptyFoldersAnswersWithCounts) {
  Library lib;
  TempDir music;
  EXPECT_EQ(lib.ok("scan_library", {{"importPaths", {music.path().string()}}, {"refresh", false}}).dump(),
            R"({"track_count":0,"track_failures":0,"playlist_count":0,"playlist_failures":0})");
}

TEST(DatabaseCommands, RelativeTrackPaths) {
  struct Case { const char* track; const char* folder; std::optional<std::string> expected; };
  const std::vector<Case> cases = {
      {"/home/user/music/a.mp3", "/home/user/lists", "../music/a.mp3"},
      {"/home/user/lists/live/b.flac", "/home/user/lists", "live/b.flac"},
      {"/srv/c.ogg", "/home/user/lists", "../../../srv/c.ogg"},
      {"/home/user/lists", "/home/user/lists", ""},
      {"/home//user/./lists/x.mp3/", "/home/user/lists/", "x.mp3"},
      {"/a/b.mp3", "", "/a/b.mp3"},
      {"/a/b.mp3", "relative/dir", "/a/b.mp3"},
      {"music/a.mp3", "/home", std::nullopt},
      {"music/a.mp3", "lists", "../music/a.mp3"},
      {"./a.mp3", ".", "a.mp3"},
      {"/x/a.mp3", "/x/../y", std::nullopt},
      {"/x/../a.mp3", "/x", "../a.mp3"},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugins::relative_track_path(c.track, c.folder), c.expected) << c.track << " from " << c.folder;
  }
}

TEST(DatabaseCommands, LockServesCallersInArrivalOrder) {
  Library lib;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  {
    auto guard = lib.state->lock_db();
    for (int i = 0; i < 5; ++i) {
      waiters.emplace_back([&, i] {
        auto g = lib.state->lock_db();
        std::lock_guard l(order_mutex);
        order.push_back(i);
      });
      // Let waiter i queue up before the next one arrives.
      while (lib.state->queued() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Coroutines that await the lock and threads that block on it share one queue.
TEST(DatabaseCommands, LockKeepsArrivalOrderAcrossAwaitingAndBlockingCallers) {
  Library lib;
  boost::asio::thread_pool pool(1);  // one thread for any number of awaiting callers
  std::vector<int> order;
  std::mutex order_mutex;
  auto record = [&](int i) {
    std::lock_guard l(order_mutex);
    order.push_back(i);
  };
  std::vector<std::thread> blocking;
  {
    auto guard = lib.state->lock_db();
    for (int i = 0; i < 8; ++i) {
      if (i % 3 != 2) {
        boost::asio::co_spawn(
            pool,
            [&lib, &record, i]() -> boost::asio::awaitable<void> {
              auto waiting = lib.state->lock();
              auto g = co_await std::move(waiting);
              record(i);
            },
            boost::asio::detached);
      } else {
        blocking.emplace_back([&, i] {
          auto g = lib.state->lock_db();
          record(i);
        });
      }
      while (lib.state->queued() < static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
    }
  }
  for (auto& t : blocking) t.join();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(lib.state->queued(), 0u);
}

// What stands where the library and its journals are kept (a link there, say) must be
// a regular file: a device, FIFO or folder is named in the storage message, left as it
// is, and gets no journal beside it; the program exits. A link to a library file of the
// user's own keeps working.
TEST(OpenDatabase, NodesThatAreNoRegularFilesAreRefusedAndLeftAsTheyAre) {
  struct Case {
    const char* name;
    const char* at;    // the name in the storage folder
    const char* kind;  // "device", "FIFO", "folder", or "file" for a library of the user's
    bool link;         // a link at `at` to the node, else the node itself
  } cases[] = {
      {"link to a device", "sonavel.db", "device", true},
      {"link to a FIFO", "sonavel.db", "FIFO", true},
      {"link to a folder", "sonavel.db", "folder", true},
      {"a FIFO itself", "sonavel.db", "FIFO", false},
      {"journal linked to a device", "sonavel.db-journal", "device", true},
      {"log linked to a FIFO", "sonavel.db-wal", "FIFO", true},
      {"shared memory as a folder", "sonavel.db-shm", "folder", false},
      {"link to a library file", "sonavel.db", "file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto storage = dir / "sonavel", nodes = dir / "nodes";
    std::filesystem::create_directories(storage);
    std::filesystem::create_directories(nodes);
    const auto node = c.link ? nodes / "node" : storage / c.at;
    const std::string kind = c.kind;
    // A library file of the user's own is made by the open, through the link.
    if (kind != "file" && !sonavel::testing::make_node(node, kind)) {
      std::cout << "skipped: mknod is refused here\n";
      continue;
    }
    if (c.link) std::filesystem::create_symlink(node, storage / c.at);
    struct stat before {};
    ASSERT_EQ(kind == "file" ? 0 : ::lstat(node.c_str(), &before), 0);

    FakeApp app;
    auto opened = std::async(std::launch::async, [&] { plugins::open_database(app, storage); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Free an open stuck on the FIFO before failing.
      const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the open blocked";
      opened.wait();
      continue;
    }
    if (kind == "file") {
      // Opened through the link: the library, its log and shared memory beside its file.
      EXPECT_TRUE(app.message_dialogs_.empty());
      EXPECT_FALSE(app.exit_code_);
      EXPECT_TRUE(app.try_state<DBState>());
      EXPECT_TRUE(std::filesystem::is_symlink(storage / "sonavel.db"));
      EXPECT_GT(std::filesystem::file_size(node), 0u);
      continue;
    }
    const std::string via = c.link ? fmt::format("it is a link to a {0}, not to a regular file; the {0} is left as it is", kind)
                                   : fmt::format("it is a {}, not a regular file, and is left as it is", kind);
    ASSERT_EQ(app.message_dialogs_.size(), 1u);
    EXPECT_EQ(app.message_dialogs_[0].message, storage_failure_dialog(AppError::io_message(fmt::format(
                                                                          "cannot write {}: {}", path_quoted(storage / c.at), via)),
                                                                      storage)
                                                   .message);
    EXPECT_EQ(app.message_dialogs_[0].buttons, std::vector<std::string>{"Exit"});
    EXPECT_EQ(app.exit_code_, 1);
    EXPECT_FALSE(app.try_state<DBState>());
    // The node as it was, nothing made beside it or in its place.
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_size, before.st_size);
    for (const auto& folder : {storage, nodes}) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_TRUE(entry.path() == node || entry.path() == storage / c.at) << "made: " << entry.path();
      }
    }
    if (kind == "folder") {
      EXPECT_TRUE(std::filesystem::is_empty(node));
    }
  }
}

}  // namespace
}  // namespace sonavel::testing
