/*
 * Checks how a dropped text/uri-list becomes local paths, and that dropped paths are admitted per
 * window. local_paths_from_uri_list keeps, in order and decoded, each file URI naming this
 * machine, and drops any line whose URI or decoded text fails. DroppedPaths admits only the exact
 * paths given for that same window, gathered across several admit calls.
 */
#include <gtest/gtest.h>

#include "shell/drop.hpp"

namespace {

using Paths = std::vector<std::string>;

TEST(UriList, LocalPathsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    Paths paths;
  };
  // Each case names one rule. A line that breaks it is dropped while the other lines still give
  // their paths; in the invalid-decoded case, /ok survives.
  const std::vector<Case> cases{
      {"CR LF lines", "file:///music/a\r\nfile:///music/b\r\n", {"/music/a", "/music/b"}},
      {"bare LF and no final line end", "file:///a\nfile:///b", {"/a", "/b"}},
      {"comments and blank lines", "# dragged from the file manager\r\n\r\nfile:///a\r\n#file:///b\r\n", {"/a"}},
      {"percent escapes", "file:///home/ann/My%20Music/%C3%A9t%C3%A9%25\r\n", {"/home/ann/My Music/été%"}},
      {"raw UTF-8 kept", "file:///home/ann/Musique/été\r\n", {"/home/ann/Musique/été"}},
      {"localhost and the short form", "file://localhost/a\r\nFILE://LOCALHOST/b\r\nfile:/c\r\n", {"/a", "/b", "/c"}},
      {"surrounding blanks", "  file:///a \r\n", {"/a"}},
      {"non-file URIs", "https://example.org/a.mp3\r\nsmb://nas/music\r\ntrash:///x\r\nfile:///kept\r\n", {"/kept"}},
      {"another host", "file://nas/music\r\nfile://localhost.example.org/x\r\n", {}},
      {"invalid UTF-8 after decoding", "file:///music/%FF%FE\r\nfile:///ok\r\n", {"/ok"}},
      {"invalid UTF-8 as sent", "file:///music/\xC3\x28\r\n", {}},
      {"malformed or forbidden escapes", "file:///a%2\r\nfile:///a%zz\r\nfile:///a%00b\r\nfile:///a%2Fb\r\n", {}},
      {"fragments and relative paths", "file:///a#b\r\nfile:a\r\nfile://\r\n", {}},
      {"trailing slash kept", "file:///music/\r\n", {"/music/"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::local_paths_from_uri_list(c.text), c.paths);
  }
}

TEST(DroppedPaths, AdmitsWhatWasDroppedOnThatWindowOnly) {
  shell::DroppedPaths dropped;
  EXPECT_FALSE(dropped.admits("main", "/music"));
  dropped.admit("main", {"/music", "/other"});
  dropped.admit("main", {"/later"});
  EXPECT_TRUE(dropped.admits("main", "/music"));
  EXPECT_TRUE(dropped.admits("main", "/later"));
  // Matching is exact: neither a path below an admitted one nor the same path with a trailing
  // slash is let in.
  EXPECT_FALSE(dropped.admits("main", "/music/sub"));
  EXPECT_FALSE(dropped.admits("main", "/music/"));
  EXPECT_FALSE(dropped.admits("second", "/music"));
}

}  // namespace
