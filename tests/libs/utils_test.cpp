/*
 * Tests the general helpers: duration text, the timing logger, extension matching, the recursive
 * track scan and the main-window lookup. Most tests are tables of inputs and expected results
 * checked in one loop, with each input streamed into its failure message. The scan tests build one
 * tree in a temporary folder, with hidden entries, non-UTF-8 names and symbolic links, and compare
 * what the walk returns. Paths are made relative and sorted before comparing, except where the
 * walk order itself is checked.
 */
#include "libs/utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <regex>

#include "shell/log.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using sonavel::has_extension_in;
using sonavel::scan_dir;
using sonavel::SUPPORTED_TRACK_EXTENSIONS;
using sonavel::testing::TempDir;

// The unit is chosen from the raw value before rounding, so 999'999'999 ns stays in ms and prints
// "1000.00ms". Nothing goes above seconds, so an hour is "3600.00s". Exact halves go to the even
// last digit: 1'125'000 ns gives 1.12ms but 1'135'000 gives 1.14ms, and 1'005 ns gives 1.00µs but
// 1'015 gives 1.02µs.
TEST(FormatDuration, UnitsAndRounding) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {1'234'000'000, "1.23s"},    {456'789'000, "456.79ms"}, {5, "5.00ns"},        {2'000'000, "2.00ms"},
      {999'999'999, "1000.00ms"},  {0, "0.00ns"},             {999, "999.00ns"},    {1'000, "1.00\u00b5s"},
      {1'125'000, "1.12ms"},       {1'135'000, "1.14ms"},     {1'005, "1.00\u00b5s"}, {1'015, "1.02\u00b5s"},
      {59'999'999'999, "60.00s"},  {3'600'000'000'000, "3600.00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(sonavel::format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(TimeLogger, CompletingLogsTheLabelAndElapsedTimeDroppingLogsNothing) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The sink holds lines by reference, so it must be uninstalled before lines goes out of scope.
  // Only the target and the message are kept.
  shell::log::install({}, {[&](const shell::log::Record& r, std::string_view) {
                        lines.emplace_back(std::string(r.target), std::string(r.message));
                      }});
  { sonavel::TimeLogger dropped("never written"); }
  sonavel::TimeLogger logger("Scanned all id3 tags");
  logger.complete();
  shell::log::uninstall();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "sonavel::libs::utils");
  // The elapsed time varies from run to run, so only its shape is checked: digits, two decimals
  // and one of the four units.
  EXPECT_TRUE(std::regex_match(lines[0].second, std::regex(R"(Scanned all id3 tags \(\d+\.\d\d(ns|µs|ms|s)\))")))
      << lines[0].second;
}

// Matching is exact and case-sensitive on the last named component, so "song.MP3" and "song.mp3 "
// fail. A name that is only a dot plus an extension, such as ".mp3", has no extension. A trailing
// "/" or "/." still tests the name before it, and a non-UTF-8 stem does not stop a match.
TEST(HasExtensionIn, ExactExtensionOfTheFinalComponent) {
  const std::array<std::string_view, 1> jpg{"jpg"};
  const std::array<std::string_view, 1> mp3{"mp3"};
  struct Case {
    const char* path;
    std::span<const std::string_view> list;
    bool expected;
  } cases[] = {
      {"cover.JPG", jpg, false},
      {"cover.jpg", jpg, true},
      {".mp3", mp3, false},
      {"/music/.mp3", mp3, false},
      {"song.", SUPPORTED_TRACK_EXTENSIONS, false},
      {"x.opus", SUPPORTED_TRACK_EXTENSIONS, true},
      {"a.tar.mp3", mp3, true},
      {"song.MP3", mp3, false},
      {"song.mp3 ", mp3, false},
      {"/music/album.flac/", SUPPORTED_TRACK_EXTENSIONS, true},
      {"/music/x.mp3/.", mp3, true},
      {"/", mp3, false},
      {"..", mp3, false},
      {"/music/..", mp3, false},
      {"noext", mp3, false},
      {"\xFF.mp3", mp3, true},
      {"a.\xFF", mp3, false},
      {"dir.mp3/song", mp3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_extension_in(c.path, c.list), c.expected) << c.path;
}

// Makes each path relative to root and sorts, so comparisons ignore the order of the walk.
std::vector<std::string> relative_sorted(const std::vector<fs::path>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.lexically_relative(root).string());
  std::ranges::sort(out);
  return out;
}

class ScanDir : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, which works because dir is declared first and so is constructed first.
  fs::path root = dir / "music";
  std::array<std::string_view, 1> mp3{"mp3"};

  void SetUp() override {
    dir.write("music/b.mp3", "");
    dir.write("music/c.MP3", "");
    dir.write("music/.hidden/a.mp3", "");
    dir.write("music/.h.mp3", "");
    dir.write("music/album.mp3/inner.mp3", "");
    dir.write("music/sub/d.mp3", "");
    dir.write("music/sub/e.txt", "");
    dir.write("music/bad\xFFname.mp3", "");
    dir.write("music/bad\xFF" "dir/f.mp3", "");
    // Link targets are relative to the link's own folder, so ".." from sub/loop is the music
    // folder.
    fs::create_directory_symlink("..", root / "sub" / "loop");      // back to an ancestor
    fs::create_directory_symlink("sub", root / "sublink");          // a second way into sub
    fs::create_symlink("sub/d.mp3", root / "link_to_file.mp3");     // a file under the link's name
    fs::create_symlink("nowhere.mp3", root / "broken.mp3");         // leads nowhere
  }
};

TEST_F(ScanDir, FollowsLinksSkipsHiddenAndNonUtf8AndStopsAtLoops) {
  const auto found = scan_dir(root, mp3);
  // Left out are c.MP3 (case), the hidden entries, e.txt, both non-UTF-8 names and the broken
  // link. The loop back to music is not walked again, while sublink repeats d.mp3 under its own
  // name.
  EXPECT_EQ(relative_sorted(found, root),
            (std::vector<std::string>{"album.mp3", "album.mp3/inner.mp3", "b.mp3", "link_to_file.mp3",
                                      "sub/d.mp3", "sublink/d.mp3"}));
  // Depth first: a folder's contents come right after the folder.
  auto album = std::ranges::find(found, root / "album.mp3");
  ASSERT_NE(album, found.end());
  // Guards the dereference below when album is the last entry.
  ASSERT_NE(album + 1, found.end());
  EXPECT_EQ(*(album + 1), root / "album.mp3" / "inner.mp3");
}

TEST_F(ScanDir, StartingPoints) {
  EXPECT_TRUE(scan_dir(dir / "missing", mp3).empty());
  // The hidden-name rule applies to the starting point too.
  EXPECT_TRUE(scan_dir(root / ".hidden", mp3).empty());
  EXPECT_EQ(scan_dir(root / "b.mp3", mp3), std::vector<fs::path>{root / "b.mp3"});
  // A link to a folder is entered; paths keep the link's name. From there the loop
  // link leads to the music folder, which is no ancestor of this walk, so it is
  // entered; its "sub" and "sublink" are the walk's own start and are dropped.
  const auto via_link = relative_sorted(scan_dir(root / "sublink", mp3), root / "sublink");
  EXPECT_EQ(via_link, (std::vector<std::string>{"d.mp3", "loop/album.mp3", "loop/album.mp3/inner.mp3",
                                                "loop/b.mp3", "loop/link_to_file.mp3"}));
  // A start given with a trailing separator keeps it as written.
  const auto with_slash = scan_dir(root / "album.mp3/", mp3);
  EXPECT_EQ(with_slash, (std::vector<fs::path>{root / "album.mp3/", root / "album.mp3/inner.mp3"}));
}

TEST_F(ScanDir, UnreadableFolderIsPassedOver) {
  dir.write("music/locked/g.mp3", "");
  // Root ignores permission bits, so the tree is handed over and the walk runs as an unprivileged
  // user.
  fs::permissions(root / "locked", fs::perms::none);
  sonavel::testing::give_to_unprivileged_user(dir.path());
  const auto found = sonavel::testing::as_unprivileged_user([&] {
    std::string lines;
    for (const auto& path : relative_sorted(scan_dir(root, mp3), root)) lines += path + "\n";
    return lines;
  });
  // Restored before any ASSERT can return early, so the temporary folder can still be removed.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->find("locked/g.mp3\n"), std::string::npos) << *found;
  // Sorted output starts with "album.mp3", so "\nb.mp3\n" matches a whole line. That shows the
  // walk went on past the locked folder.
  EXPECT_NE(found->find("\nb.mp3\n"), std::string::npos) << *found;
}

// Only the label "main" counts; until such a window exists the result is nullptr.
TEST(GetMainWindow, FindsWindowMainOnly) {
  sonavel::testing::FakeApp app;
  EXPECT_EQ(sonavel::get_main_window(app), nullptr);
  shell::WindowOptions other;
  other.label = "other";
  ASSERT_TRUE(app.create_window(other));
  EXPECT_EQ(sonavel::get_main_window(app), nullptr);
  shell::WindowOptions main;
  main.label = "main";
  auto created = app.create_window(main);
  EXPECT_EQ(sonavel::get_main_window(app), *created);
}

}  // namespace
