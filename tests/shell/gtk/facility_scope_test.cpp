#include <gtest/gtest.h>

#include "shell/asset_scope.hpp"
#include "shell/gtk/facility_common.hpp"
#include "support/temp_dir.hpp"

namespace {

// What the scope serves for each path: its real path, or nothing.
struct Served {
  std::filesystem::path path;
  std::optional<std::filesystem::path> served;
};
void expect_served(const shell::AssetScope& scope, std::initializer_list<Served> cases) {
  for (const auto& [path, served] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(scope.admit(path), served);
  }
}

TEST(AssetScope, AnyFileOutsideHiddenFoldersPasses) {
  shell::AssetScope scope({"**/*"});
  struct Case {
    const char* path;
    bool allowed;
  };
  for (auto [path, allowed] : std::initializer_list<Case>{
           {"/home/ann/Music/Album/cover.jpg", true},
           {"/srv/music/a b/ç/01 - Intro.flac", true},
           {"/cover.png", true},
           {"/home/ann/.ssh/id_rsa", false},
           {"/home/ann/Music/.hidden.mp3", false},
           {"relative/cover.jpg", false},
           {"/proc/self/environ", false},
           {"/sys/kernel/notes", false},
           {"/dev/sda", false},
           {"/processed/cover.jpg", true},
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(scope.admits_real(path), allowed);
  }
  // A file the program admitted itself passes even inside a hidden folder.
  scope.allow_file("/home/ann/.local/share/song.mp3");
  EXPECT_TRUE(scope.admits_real("/home/ann/.local/share/song.mp3"));
  EXPECT_FALSE(scope.admits_real("/home/ann/.local/share/other.mp3"));
}

// Real files: a library under a hidden folder, links that lead elsewhere.
TEST(AssetScope, LibraryFoldersAndOpenedFilesByTheirRealPaths) {
  sonavel::testing::TempDir home;
  const auto library = home / ".local/share/Music";
  const auto cover = home.write(".local/share/Music/Album/cover.jpg", "jpeg");
  const auto song = home.write(".local/share/Music/Album/01.flac", "flac");
  const auto thumb = home.write(".local/share/Music/.thumbnails/x.png", "png");
  const auto key = home.write(".ssh/id_rsa", "secret");
  const auto opened = home.write(".cache/downloads/opened.mp3", "mp3");
  const auto beside = home.write(".cache/downloads/beside.mp3", "mp3");
  const auto visible = home.write("Music/plain.mp3", "mp3");
  std::filesystem::create_directory_symlink(home / ".ssh", home / "Music/keys");
  std::filesystem::create_symlink(key, home / "Music/key.jpg");
  std::filesystem::create_symlink(song, home / "Music/song-link.flac");
  std::filesystem::create_directory_symlink(library, home / "Music/linked-library");
  std::filesystem::create_symlink("/proc/self/environ", home / "Music/environ.jpg");

  std::vector<std::filesystem::path> folders{library};
  shell::AssetScope scope({"**/*"});
  scope.set_folder_source([&folders] { return folders; });
  scope.allow_file(opened);

  expect_served(scope, {
      {cover, cover},
      {song, song},
      {library / "Album/../Album/cover.jpg", cover},
      {thumb, std::nullopt},                      // hidden below the library
      {opened, opened},
      {beside, std::nullopt},                     // only the opened file, not its folder
      {visible, visible},
      {home / "Music/keys/id_rsa", std::nullopt},  // a link into a hidden folder
      {home / "Music/key.jpg", std::nullopt},
      {home / "Music/song-link.flac", song},      // a link into the library
      {home / "Music/linked-library/Album/cover.jpg", cover},
      {home / "Music/environ.jpg", std::nullopt},
      {library / "Album/missing.jpg", std::nullopt},
  });

  // The folders are asked for at each check: a removed library folder is out at once,
  // an added one in.
  folders.clear();
  EXPECT_FALSE(scope.allows(cover));
  folders.push_back(home / ".local/share/Music/Album");
  EXPECT_TRUE(scope.allows(cover));
  // Not even a library folder opens the kernel's trees.
  folders.push_back("/proc");
  EXPECT_FALSE(scope.allows("/proc/self/status"));
}

// The one check of the asset protocol and of the files opened for the page's
// extension: a regular file within the scope, by its real path.
TEST(AssetScope, AdmitFileGivesTheRealPathOrTheProtocolsRefusal) {
  sonavel::testing::TempDir home;
  const auto song = home.write("Music/Album/01.flac", "flac");
  home.write(".ssh/id_rsa", "secret");
  std::filesystem::create_symlink(song, home / "Music/link.flac");
  shell::AssetScope scope({"**/*"});
  using Kind = shell::AssetRefusal::Kind;
  struct Case {
    std::filesystem::path path;
    std::optional<std::filesystem::path> real;
    Kind refusal = Kind::NotFound;
  };
  for (const auto& [path, real, refusal] : std::initializer_list<Case>{
           {song, song},
           {home / "Music/link.flac", song},
           {home / "Music/Album/missing.flac", std::nullopt, Kind::NotFound},
           {home / "Music/Album", std::nullopt, Kind::NotFound},  // not a file
           {home / ".ssh/id_rsa", std::nullopt, Kind::Denied},
           {home / ".ssh/missing", std::nullopt, Kind::Denied},  // nothing said of hidden places
           {"/proc/self/environ", std::nullopt, Kind::Denied},
       }) {
    SCOPED_TRACE(path);
    auto admitted = shell::admit_file(scope, path);
    if (real) {
      ASSERT_TRUE(admitted);
      EXPECT_EQ(*admitted, *real);
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error().kind, refusal);
      EXPECT_EQ(admitted.error().text, refusal == Kind::NotFound ? "file not found" : "access denied by the asset scope");
    }
  }
  EXPECT_EQ(shell::asset_content_type("/m/a.FLAC"), "audio/flac");
  EXPECT_EQ(shell::asset_content_type("/m/a.mp3"), "audio/mpeg");
  EXPECT_EQ(shell::asset_content_type("/m/notes.txt"), "application/octet-stream");
}

// The program's storage folder (database, configuration, log) inside a library folder
// and reachable by the pattern: nothing in it is served, by whatever path it is asked
// for, while the library around it still is.
TEST(AssetScope, ARefusedFolderIsNeverServed) {
  sonavel::testing::TempDir home;
  const auto library = home / "Music";
  const auto real_storage = home / "Music/settings/real-sonavel";
  const auto db = home.write("Music/settings/real-sonavel/sonavel.db", "SQLite format 3");
  const auto log = home.write("Music/settings/real-sonavel/sonavel.log", "log");
  const auto deep = home.write("Music/settings/real-sonavel/covers/cover.jpg", "jpeg");
  const auto cover = home.write("Music/Album/cover.jpg", "jpeg");
  const auto sibling = home.write("Music/settings/sonavel-old/cover.jpg", "jpeg");
  // The storage folder is named through a link, as a configuration folder moved
  // elsewhere and linked back would be.
  const auto storage = home / "Music/settings/sonavel";
  std::filesystem::create_directory_symlink(real_storage, storage);
  std::filesystem::create_directory_symlink(storage, home / "Music/Album/linked-settings");
  std::filesystem::create_symlink(db, home / "Music/Album/db.jpg");
  std::filesystem::create_symlink(log, home / "elsewhere.log");

  shell::AssetScope scope({"**/*"});
  scope.set_folder_source([&] { return std::vector<std::filesystem::path>{library}; });
  scope.allow_file(db);  // not even a file admitted by name
  scope.refuse_folder(home / "Music/Album/../settings/./sonavel/");

  expect_served(scope, {
      {db, std::nullopt},
      {log, std::nullopt},
      {deep, std::nullopt},
      {storage / "sonavel.db", std::nullopt},
      {library / "Album/../settings/sonavel/sonavel.db", std::nullopt},
      {library / "Album/linked-settings/sonavel.log", std::nullopt},
      {library / "Album/db.jpg", std::nullopt},
      {home / "elsewhere.log", std::nullopt},
      {cover, cover},
      {sibling, sibling},  // a name that only begins like the storage folder
  });
  EXPECT_FALSE(scope.admits_real(real_storage));
  EXPECT_FALSE(scope.admits_real(storage / "not-yet-written.jpg"));
}

TEST(AssetScope, GlobRules) {
  using shell::glob_match;
  EXPECT_TRUE(glob_match("/music/*.mp3", "/music/a.mp3"));
  EXPECT_FALSE(glob_match("/music/*.mp3", "/music/sub/a.mp3"));
  EXPECT_TRUE(glob_match("/music/**/*.mp3", "/music/a.mp3"));
  EXPECT_TRUE(glob_match("/music/**/*.mp3", "/music/x/y/a.mp3"));
  EXPECT_TRUE(glob_match("/m?sic/a", "/music/a"));
  EXPECT_FALSE(glob_match("/music/?", "/music/."));
}

TEST(AssetUrl, RoundTripsThroughThePageEncoding) {
  for (const char* path : {"/home/ann/Music/A b/ç#1?.flac", "/x/100%.mp3", "/plain/cover.jpg"}) {
    SCOPED_TRACE(path);
    auto url = shell::asset_url(path);
    EXPECT_TRUE(url.starts_with("asset://localhost/%2F"));
    EXPECT_EQ(url.find_first_of(" #?", 18), std::string::npos);
    EXPECT_EQ(shell::asset_path(url), std::filesystem::path(path));
  }
  EXPECT_EQ(shell::asset_path("asset://localhost/home/ann/a.jpg"), std::filesystem::path("/home/ann/a.jpg"));
  EXPECT_EQ(shell::asset_path("https://localhost/a.jpg"), std::nullopt);
  EXPECT_EQ(shell::asset_path("asset://localhost/%2Fa%00b"), std::nullopt);
}

TEST(OpenerScope, UrlGlobs) {
  using shell::url_glob_match;
  EXPECT_TRUE(url_glob_match("https://*", "https://example.org/a/b?c#d"));
  EXPECT_TRUE(url_glob_match("mailto:*", "mailto:someone@example.org"));
  EXPECT_FALSE(url_glob_match("https://*", "HTTPS://example.org"));
  EXPECT_FALSE(url_glob_match("http://*", "file:///etc/passwd"));
  EXPECT_FALSE(url_glob_match("tel:*", " tel:123"));
}

TEST(Navigation, SameOriginOnly) {
  using shell::gtk::same_origin;
  EXPECT_TRUE(same_origin("app://localhost", "app://localhost"));
  EXPECT_TRUE(same_origin("app://localhost/index.html#/library", "app://localhost"));
  EXPECT_TRUE(same_origin("app://localhost?x", "app://localhost"));
  EXPECT_FALSE(same_origin("app://localhost.example.org/", "app://localhost"));
  EXPECT_FALSE(same_origin("https://example.org/", "app://localhost"));
  EXPECT_FALSE(same_origin("app://localhost:8080/", "app://localhost"));
}

}  // namespace
