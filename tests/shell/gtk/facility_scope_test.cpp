#include <gtest/gtest.h>

#include "shell/asset_scope.hpp"
#include "shell/gtk/facility_common.hpp"

namespace {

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
           {"/home/ann/Music/../.config/sonavel/sonavel.db", false},
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(scope.allows(path), allowed);
  }
  // A file the program admitted itself passes even inside a hidden folder.
  scope.allow_file("/home/ann/.local/share/song.mp3");
  EXPECT_TRUE(scope.allows("/home/ann/.local/share/song.mp3"));
  EXPECT_FALSE(scope.allows("/home/ann/.local/share/other.mp3"));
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
