#include "libs/database/scan.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include "libs/database/library_fixture.hpp"
#include "libs/database/m3u.hpp"
#include "libs/track/track.hpp"
#include "libs/utils.hpp"
#include "support/audio_fixtures.hpp"
#include "support/cpu_time.hpp"
#include "support/log_capture.hpp"
#include "support/mp4_shapes.hpp"
#include "support/peak_memory.hpp"
#include "support/read_count.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::LogCapture;
using testing::TagValues;
using testing::TempDir;

constexpr std::string_view DB_TARGET = "sonavel::plugins::db";

TagValues tags(std::string title, std::string artist = "Artist") {
  TagValues v;
  v.title = std::move(title);
  v.artists = {std::move(artist)};
  v.album = "Album";
  return v;
}

fs::path tagged(const fs::path& file, const std::string& title) {
  testing::make_audio(file);
  testing::write_tags(file, tags(title));
  return file;
}

using sonavel::testing::peak_memory;

struct ScanLibrary : ::testing::Test {
  testing::Library lib;
  TempDir music;
  LogCapture log;

  ScanLibrary() {
    shell::WindowOptions main_window;
    main_window.label = "main";
    lib.app.create_window(main_window);
  }

  Result<ScanResult> scan(std::vector<std::string> folders, bool refresh = false) {
    return import_library(lib.app, *lib.state, std::move(folders), refresh);
  }
  ScanResult scan_ok(std::vector<std::string> folders, bool refresh = false) {
    auto r = scan(std::move(folders), refresh);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }
  std::vector<Track> tracks() {
    auto guard = lib.state->lock_db();
    return get_all_tracks(*guard).value();
  }
  std::vector<Playlist> playlists() {
    auto guard = lib.state->lock_db();
    return get_playlists_sorted(*guard).value();
  }
  std::vector<ScanProgress> progress_events() {
    std::vector<ScanProgress> out;
    for (const auto& e : lib.app.events()) {
      if (e.name == "LibraryScanProgress") out.push_back({e.payload["current"], e.payload["total"]});
    }
    return out;
  }
  std::string id(const fs::path& p) { return generate_track_id(p).value(); }
  std::string m(const std::string& rel) { return (music / rel).string(); }
};

// A folder with nested folders, every supported extension, broken files and
// playlists, scanned through the page's command.
TEST_F(ScanLibrary, ScanThroughTheCommand) {
  const std::vector<std::string> exts = {"mp3", "aac", "m4a", "3gp", "wav", "ogg", "opus", "flac"};
  for (const auto& ext : exts) tagged(music / "artist" / "album" / ("song." + ext), "Song " + ext);
  testing::make_audio(music / "web.weba");                                     // no reader: fails
  testing::make_audio(music / "untagged.mp3");                                 // no ID3v2: fails
  testing::make_audio_as(music / "flac-bytes.mp3", "flac");                    // wrong name: fails
  music.write("empty.flac", "");                                               // fails
  music.write("garbage.ogg", std::string(3000, 'g'));                          // fails
  tagged(music / ".hidden" / "hidden.mp3", "Hidden");                          // not walked
  tagged(music / "Upper.MP3", "Upper");                                        // not an audio extension here
  music.write("lists/mix.m3u", "#EXTM3U\r\n#EXTINF:1,Song\r\n../artist/album/song.ogg\r\nhttp://radio.example/stream\r\n" +
                                   m("artist/album/song.flac") + "\r\n");
  music.write("lists/gone.m3u", "nothing-here.mp3\n");

  const auto result = lib.ok("scan_library", {{"importPaths", {music.path().string()}}, {"refresh", false}});
  EXPECT_EQ(result.dump(), R"({"track_count":8,"track_failures":5,"playlist_count":2,"playlist_failures":0})");

  auto stored = tracks();
  ASSERT_EQ(stored.size(), 8u);
  const auto ogg = std::find_if(stored.begin(), stored.end(), [&](const Track& t) { return t.path == m("artist/album/song.ogg"); });
  ASSERT_NE(ogg, stored.end());
  EXPECT_EQ(ogg->title, "Song ogg");
  EXPECT_EQ(ogg->artists, std::vector<std::string>{"Artist"});
  EXPECT_EQ(ogg->id, id(music / "artist/album/song.ogg"));

  const auto lists = playlists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].name, "gone");
  EXPECT_TRUE(lists[0].tracks.empty());
  EXPECT_EQ(lists[1].name, "mix");
  EXPECT_EQ(lists[1].tracks, (std::vector<std::string>{id(music / "artist/album/song.ogg"), id(music / "artist/album/song.flac")}));
  EXPECT_EQ(lists[1].import_path, m("lists/mix.m3u"));

  EXPECT_EQ(progress_events().front(), (ScanProgress{0, 13}));
  EXPECT_EQ(progress_events().size(), 2u);  // {0, 13} and {13, 13}

  const std::vector<std::string> expected = {
      "Importing paths to library:",
      "  - \"" + music.path().string() + "\"",
      "Skipping 0 files that are already in the library",
      "Found 13 files to import",
      "0 tracks already imported (they will be skipped)",
      "Importing ID3 tags from 13 files",
      "Processing tracks 13/13",
      "8 tracks successfully scanned",
      "5 tracks failed to be scanned",
      "Found 2 playlist(s) to import",
      "Creating playlist \"gone\" (0 tracks)",
      "Creating playlist \"mix\" (2 tracks)",
  };
  auto lines = log.messages(DB_TARGET);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("Playlist track mismatch"); });
  std::sort(lines.end() - 2, lines.end());  // playlists come in the folder's listing order
  EXPECT_EQ(lines, expected);
  const auto timers = log.messages("sonavel::libs::utils");
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_TRUE(timers[0].starts_with("Scanned all id3 tags ("));
  EXPECT_TRUE(timers[1].starts_with("Inserted tracks ("));
  // Every failed file was logged by the reader.
  EXPECT_EQ(log.messages("sonavel::libs::track").size(), 6u);  // 5 files + the missing playlist entry

  // Bad arguments are refused before any work.
  EXPECT_EQ(lib.err("scan_library", {{"importPaths", {m("x")}}}),
            "invalid args `refresh` for command `scan_library`: command scan_library missing required key refresh");
}

TEST_F(ScanLibrary, ProgressIsReportedEveryTwoHundredFilesAndAtTheEnd) {
  testing::make_audio(music / "seed.mp3");
  for (const int count : {450, 400, 0}) {
    SCOPED_TRACE(count);
    TempDir dir;
    for (int i = 0; i < count; ++i) fs::copy_file(music / "seed.mp3", dir / (std::to_string(i) + ".mp3"));
    const auto before = progress_events().size();
    const auto result = scan_ok({dir.path().string()});
    EXPECT_EQ(result.track_failures, static_cast<std::uint64_t>(count));  // untagged copies
    auto events = progress_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    const std::uint64_t total = count;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (ScanProgress{0, total}));
    std::vector<std::uint64_t> currents;
    for (const auto& e : events) currents.push_back(e.current);
    std::sort(currents.begin(), currents.end());
    std::vector<std::uint64_t> expected = {0};
    for (std::uint64_t n = 200; n <= total; n += 200) expected.push_back(n);
    if (total > 0 && total % 200 != 0) expected.push_back(total);
    EXPECT_EQ(currents, expected);
  }
}

TEST_F(ScanLibrary, RescanSkipsKnownFilesAndRefreshUpdatesTags) {
  const auto a = tagged(music / "a.flac", "First");
  music.write("broken.mp3", "not audio");
  music.write("list.m3u", "a.flac\n");
  auto first = scan_ok({music.path().string()});
  EXPECT_EQ(first, (ScanResult{1, 1, 1, 0}));

  // Known files are skipped, broken ones read (and fail) again, playlists not re-imported.
  log.clear();
  auto second = scan_ok({music.path().string() + "//./"});
  EXPECT_EQ(second, (ScanResult{0, 1, 0, 0}));
  EXPECT_TRUE(log.contains("Skipping 1 files that are already in the library"));
  EXPECT_TRUE(log.contains("1 tracks already imported (they will be skipped)"));

  // A refresh rewrites changed tags; a new file is read and counted but not stored.
  testing::write_tags(a, tags("Second", "Other"));
  tagged(music / "new.ogg", "New");
  auto refreshed = scan_ok({music.path().string()}, true);
  EXPECT_EQ(refreshed, (ScanResult{2, 1, 0, 0}));
  const auto stored = tracks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].title, "Second");
  EXPECT_EQ(stored[0].artists, std::vector<std::string>{"Other"});

  // A deleted playlist comes back with the next scan.
  {
    const auto playlist_id = playlists()[0].id;
    auto guard = lib.state->lock_db();
    ASSERT_TRUE(delete_playlist(*guard, playlist_id));
  }
  EXPECT_EQ(scan_ok({music.path().string()}).playlist_count, 1u);
}

TEST_F(ScanLibrary, StoredPathsMatchComponentWise) {
  const auto a = tagged(music / "a.mp3", "A");
  Track t = get_track_from_file(a).value();
  t.path = music.path().string() + "//./a.mp3";
  lib.add({t});
  const auto result = scan_ok({music.path().string()});
  EXPECT_EQ(result, (ScanResult{0, 0, 0, 0}));
  EXPECT_TRUE(log.contains("Skipping 1 files that are already in the library"));
}

// One file reached twice (overlapping folders, a link, or a link to a stored file)
// is scanned once instead of failing the whole scan on the unique id.
TEST_F(ScanLibrary, FilesFoundTwiceAreScannedOnce) {
  tagged(music / "rock/r.mp3", "R");
  tagged(music / "jazz/j.ogg", "J");
  fs::create_directory_symlink(music / "jazz", music / "jazz-link");
  music.write("rock/list.m3u", "r.mp3\n");
  const auto result = scan_ok({music.path().string(), m("rock"), m("rock")});
  EXPECT_EQ(result.track_count, 2u);
  EXPECT_EQ(result.track_failures, 0u);
  EXPECT_EQ(result.playlist_count, 1u);
  EXPECT_EQ(result.duplicates, 5u);  // r.mp3 twice, j.ogg via the link, list.m3u twice
  EXPECT_EQ(tracks().size(), 2u);

  // A link back up the tree: whatever the walk meets through it is already stored.
  fs::create_directory_symlink(music.path(), music / "rock/loop");
  const auto looped = scan_ok({music.path().string()});
  EXPECT_EQ(looped.track_count, 0u);
  EXPECT_EQ(looped.playlist_count, 0u);
  EXPECT_EQ(tracks().size(), 2u);
  fs::remove(music / "rock/loop");

  // A stored file found under another path form is left alone.
  fs::create_directory_symlink(music / "rock", music.path().parent_path() / (music.path().filename().string() + "-rock"));
  const fs::path alias = music.path().parent_path() / (music.path().filename().string() + "-rock");
  const auto again = scan_ok({alias.string()});
  EXPECT_EQ(again.track_count, 0u);
  EXPECT_EQ(again.duplicates, 1u);
  fs::remove(alias);

  // A refresh reads and updates a file found twice without complaint.
  const auto refreshed = scan_ok({m("rock"), m("rock")}, true);
  EXPECT_EQ(refreshed.track_count, 2u);
}

// Tracks are written while the pool still reads: the library keeps the walk's order,
// failures left out, and every id is the id of the file's canonical path.
TEST_F(ScanLibrary, StoredOrderFollowsTheWalk) {
  const auto seed = tagged(music / "seed" / "seed.mp3", "Seed");
  testing::make_audio(music / "seed" / "plain.mp3");  // no tags: fails to read
  TempDir dir;
  std::uint64_t unreadable = 0;
  for (int folder = 0; folder < 3; ++folder) {
    for (int i = 0; i < 150; ++i) {
      const auto file = dir / ("f" + std::to_string(folder)) / (std::to_string(i) + ".mp3");
      if (i == 0) fs::create_directories(file.parent_path());
      unreadable += i % 7 == 3;
      fs::copy_file(i % 7 == 3 ? music / "seed" / "plain.mp3" : seed, file);
    }
  }
  fs::create_symlink(dir / "f1" / "5.mp3", dir / "f2" / "link.mp3");  // the same file again
  fs::create_directory_symlink(dir / "f0", dir / "f0-link");          // a folder again

  const auto walked = collect_scan_files({dir.path().string()}, SUPPORTED_TRACK_EXTENSIONS);
  const auto result = scan_ok({dir.path().string()});
  std::vector<std::string> expected;
  std::unordered_set<std::string> seen;
  for (const auto& file : walked) {
    const auto canonical = fs::canonical(file).string();
    if (!seen.insert(canonical).second) continue;
    if (fs::file_size(file) == fs::file_size(music / "seed" / "plain.mp3")) continue;
    expected.push_back(file.string());
  }
  EXPECT_EQ(result.track_count, expected.size());
  EXPECT_EQ(result.track_failures, unreadable);
  EXPECT_EQ(result.duplicates, 151u);
  const auto stored = tracks();
  std::vector<std::string> paths;
  for (const auto& t : stored) {
    paths.push_back(t.path);
    EXPECT_EQ(t.id, id(t.path)) << t.path;
  }
  EXPECT_EQ(paths, expected);
}

// No file descriptors left: the walk cannot open the folders, so the scan fails and
// says why instead of reporting a library with nothing in it. Run in a child process
// whose descriptor limit is lowered.
TEST_F(ScanLibrary, NoFileDescriptorsLeftIsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tagged(music / "a" / "a.mp3", "A");
  tagged(music / "b.ogg", "B");
  const auto without_descriptors = [&] {
    // The lowest free descriptor becomes the limit: every further open fails.
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const auto r = scan({music.path().string()});
    if (r) {
      std::fprintf(stderr, "scan succeeded: %llu read, %llu failed\n", static_cast<unsigned long long>(r->track_count),
                   static_cast<unsigned long long>(r->track_failures));
      std::exit(1);
    }
    const bool logged = log.contains("Failed to read folder \"" + music.path().string() +
                                     "\": Too many open files (os error 24)");
    std::fprintf(stderr, "scan failed: %s; logged: %s\n", r.error().display().c_str(), logged ? "yes" : "no");
    std::exit(0);
  };
  EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(0),
              "scan failed: Too many open files \\(os error 24\\); logged: yes");
  EXPECT_TRUE(tracks().empty());

  // Files that cannot be opened for reading are counted as failures, with the reason.
  const auto reads_fail = [&] {
    const int lowest = ::dup(0);
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const auto r = get_track_from_file(music / "b.ogg");
    std::fprintf(stderr, "read: %s\n", r ? "ok" : r.error().display().c_str());
    std::exit(0);
  };
  EXPECT_EXIT(reads_fail(), ::testing::ExitedWithCode(0), "read: Too many open files \\(os error 24\\)");
}

TEST_F(ScanLibrary, FailedWriteStoresNothingAndImportsNoPlaylist) {
  tagged(music / "a.mp3", "A");
  music.write("list.m3u", "a.mp3\n");
  lib.sql("CREATE TRIGGER refuse BEFORE INSERT ON tracks BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  const auto result = scan({music.path().string()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::Database);
  EXPECT_NE(result.error().display().find("disk says no"), std::string::npos);
  EXPECT_TRUE(tracks().empty());
  EXPECT_TRUE(playlists().empty());
  for (const auto& line : log.messages("sonavel::libs::utils")) EXPECT_FALSE(line.starts_with("Inserted tracks"));
}

// Real files cut at many offsets: no crash, no hang, every file either read or counted.
TEST_F(ScanLibrary, TruncatedFilesNeverBreakTheScan) {
  TempDir cut;
  std::uint64_t files = 0;
  for (const std::string ext : {"mp3", "aac", "m4a", "3gp", "wav", "ogg", "opus", "flac", "weba"}) {
    const auto full = music / ("full." + ext);
    testing::make_audio(full);
    if (ext != "weba") {
      testing::write_tags(full, tags("Full " + ext));
      testing::add_pictures(full, {{3, "image/png", testing::make_image("png")}});
    }
    const std::string bytes = testing::read_file(full);
    std::vector<std::size_t> offsets = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 16, 20, 32, 36, 44, 64, 100, 128, 200, 256};
    for (std::size_t off = 300; off < bytes.size(); off += bytes.size() / 23 + 1) offsets.push_back(off);
    offsets.push_back(bytes.size() - 1);
    for (const auto off : offsets) {
      if (off >= bytes.size()) continue;
      cut.write(ext + "/" + std::to_string(off) + "." + ext, bytes.substr(0, off));
      // The same bytes with the rest overwritten by garbage.
      cut.write(ext + "/g" + std::to_string(off) + "." + ext, bytes.substr(0, off) + std::string(bytes.size() - off, '\xff'));
      files += 2;
    }
  }
  const auto result = scan_ok({cut.path().string()});
  EXPECT_EQ(result.track_count + result.track_failures, files);
  EXPECT_EQ(tracks().size(), result.track_count);
}

// Files whose tags declare hundreds of MiB (sparse, nearly nothing on disk): the
// scan steps over their pictures and padding, so they cost what small files cost; a
// file that would need more than its budget fails as an unreadable file does.
TEST_F(ScanLibrary, FilesWithHugeDeclaredTagsScanFastInLittleMemory) {
  std::vector<std::string> titles;
  for (int i = 0; i < 4; ++i) {
    testing::make_sparse_flac(music / ("flac" + std::to_string(i) + ".flac"), "Pictures " + std::to_string(i));
    testing::make_sparse_id3(music / ("mp3" + std::to_string(i) + ".mp3"), "Padding " + std::to_string(i), 256'000'000);
    titles.push_back("Pictures " + std::to_string(i));
    titles.push_back("Padding " + std::to_string(i));
  }
  // ID3v2.3 unsynchronised as a whole is decoded as it is walked.
  testing::make_sparse_id3(music / "unsync.mp3", "Unsynchronised", 200'000'000, 3, 0x80);
  titles.push_back("Unsynchronised");
  // 300 compressed titles of 1 MiB each: TagLib would make 1.2 GB of them.
  const auto over = music / "over.mp3";
  {
    std::string frames;
    const std::string title = testing::id3_compressed_frame(
        "TIT2", testing::deflated("\x03" + std::string((1 << 20) - 1, 'o')), 1 << 20, 4);
    for (int i = 0; i < 300; ++i) frames += title;
    const testing::TempDir scratch;
    const auto audio = testing::make_audio(scratch / "audio.mp3", 2.0);
    testing::write_sparse(over, {{testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(frames.size())) + frames}}, audio);
  }
  tagged(music / "small.ogg", "Small");
  titles.push_back("Small");

  const auto peak_before = peak_memory();
  // The work, on all the scan's threads, as its own CPU time and the bytes it read
  // (what a read costs the kernel changes with the machine's free memory): the
  // declared pictures and padding, over 5 GB, are stepped over; the unsynchronised
  // tag's 200 MB are read as they are walked.
  const double start = testing::process_user_cpu_seconds();
  const auto read_before = testing::bytes_read_by_process();
  const auto result = scan_ok({music.path().string()});
  EXPECT_LT(testing::process_user_cpu_seconds() - start, 2.0);
  EXPECT_LT(testing::bytes_read_by_process() - read_before, 256ull << 20);
  EXPECT_LT(peak_memory() - peak_before, 100ll << 20);
  EXPECT_EQ(result.track_count, 10u);
  EXPECT_EQ(result.track_failures, 1u);
  std::vector<std::string> stored;
  for (const auto& t : tracks()) {
    stored.push_back(t.title);
    EXPECT_EQ(t.duration, t.title == "Small" ? 1u : 2u) << t.title;
  }
  std::sort(stored.begin(), stored.end());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(stored, titles);
  EXPECT_TRUE(log.contains("Failed to get ID3 tags: \"The file's tags need more than 256 MiB to read\". File " +
                           path_quoted(over)));
}

// An MP4 whose atoms nest 200,000 deep killed the program a moment into a scan of its
// folder (TagLib reads atoms by recursion): it is a failure, and the scan goes on.
TEST_F(ScanLibrary, DeeplyNestedMp4IsAFailureAndTheScanGoesOn) {
  tagged(music / "good.m4a", "Good");
  tagged(music / "good.mp3", "Also good");
  const auto nested = music / "nested.m4a";
  {
    std::string bytes = testing::read_file(tagged(music / "nested.m4a", "Nested"));
    bytes += testing::nested(200'000, {"udta"});
    std::ofstream(nested, std::ios::binary | std::ios::trunc) << bytes;
  }
  const auto result = scan_ok({music.path().string()});
  EXPECT_EQ(result.track_count, 2u);
  EXPECT_EQ(result.track_failures, 1u);
  EXPECT_TRUE(log.contains("Failed to get ID3 tags: \"The file's MP4 atoms nest deeper than 64 levels\". File " +
                           path_quoted(nested)));
}

TEST_F(ScanLibrary, PlaylistEntriesAndFailures) {
  const auto a = tagged(music / "a.mp3", "A");
  const auto outside = tagged(music.path().parent_path() / (music.path().filename().string() + "-out.ogg"), "Out");
  music.write("twice.m3u", "a.mp3\na.mp3\n");
  music.write("outside.m3u", outside.string() + "\n");
  fs::create_directory(music / "folder.m3u");  // a folder named like a playlist
  scan_ok({music.path().string()});
  const auto lists = playlists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].name, "outside");
  EXPECT_EQ(lists[0].tracks, std::vector<std::string>{id(outside)});  // stored although not in the library
  EXPECT_EQ(lists[1].tracks, (std::vector<std::string>{id(a), id(a)}));
  EXPECT_TRUE(log.contains("Playlist track mismatch (2 from playlist, 1 from library)"));
  EXPECT_TRUE(log.contains("Playlist track mismatch (1 from playlist, 0 from library)"));
  fs::remove(outside);

  // The folder is counted as a playlist that could not be read, on every scan.
  EXPECT_EQ(scan_ok({music.path().string()}).playlist_failures, 1u);
}

// How playlist lines become entries.
TEST(M3uEntries, LinesOfAPlaylist) {
  TempDir dir;
  const fs::path folder = "/music/lists";
  struct Case {
    std::string name;
    std::string content;
    std::vector<fs::path> entries;
  };
  const std::vector<Case> cases = {
      {"lf", "#EXTM3U\n#EXTINF:10,Artist - Title\na.mp3\nhttp://radio.example/stream\n", {"/music/lists/a.mp3"}},
      {"crlf", "#EXTM3U\r\n#EXTINF:10,T\r\na.mp3\r\nsub/b.mp3\r\n", {"/music/lists/a.mp3", "/music/lists/sub/b.mp3"}},
      {"cr", "#EXTM3U\ra.mp3\rb.mp3", {"/music/lists/a.mp3", "/music/lists/b.mp3"}},
      {"bom", "\xEF\xBB\xBF#EXTM3U\na.mp3\n", {"/music/lists/a.mp3"}},
      {"bom-entry", "\xEF\xBB\xBF" "a.mp3\n", {"/music/lists/a.mp3"}},
      {"paths", "/abs/x.flac\n../up.ogg\n  \t spaced.mp3 \t\n\n   \n", {"/abs/x.flac", "/music/lists/../up.ogg", "/music/lists/spaced.mp3"}},
      {"not-utf8", "bad\xff.mp3\ngood.mp3\n", {"/music/lists/good.mp3"}},
      {"repeats", "a.mp3\na.mp3\n", {"/music/lists/a.mp3", "/music/lists/a.mp3"}},
      {"urls", "https://host/a.mp3\nfile://server/share/a.mp3\nfile:///music/a.mp3\nmailto:x@y\nftp://h:21/a\n",
       {"/music/lists/file:///music/a.mp3", "/music/lists/mailto:x@y"}},
      {"no-final-newline", "a.mp3", {"/music/lists/a.mp3"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write(c.name + ".m3u", c.content);
    const auto entries = read_m3u_entries(file, folder);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, c.entries);
  }
  // A very long line is dropped without hurting the lines around it.
  const auto long_file = dir.write("long.m3u", "a.mp3\n" + std::string(200000, 'x') + "\nb.mp3\n");
  EXPECT_EQ(read_m3u_entries(long_file, folder).value(), (std::vector<fs::path>{"/music/lists/a.mp3", "/music/lists/b.mp3"}));
  // Files that cannot be read are errors.
  EXPECT_FALSE(read_m3u_entries(dir / "missing.m3u", folder));
  EXPECT_FALSE(read_m3u_entries(dir.path(), folder));
}

TEST(M3uEntries, UrlsWithAHost) {
  for (const char* yes : {"http://example.com/a.mp3", "HTTPS://example.com", "http:example.com", "http:\\\\host\\x",
                          "ftp://user:pw@host:21/x", "file://server/share/a.mp3", "smb://nas/music/a.mp3",
                          "http://[::1]:8000/x", "rtsp://cam:554/s"}) {
    EXPECT_TRUE(m3u::is_url_with_host(yes)) << yes;
  }
  for (const char* no : {"a.mp3", "/music/a.mp3", "file:///music/a.mp3", "file://localhost/a", "C:\\music\\a.mp3",
                         "mailto:x@y", "http://", "http://exa mple.com/", "http://host:99999/", "urn:isbn:1",
                         "1http://host/", ""}) {
    EXPECT_FALSE(m3u::is_url_with_host(no)) << no;
  }
}

}  // namespace
}  // namespace sonavel
