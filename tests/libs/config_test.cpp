/*
 * Checks the configuration library from the outside: the exact TOML and JSON texts it writes, that
 * each form reads back what it wrote, and how numbers, texts, unknown keys and bad values are
 * read. The second half saves files through write_config_file and expects a whole replacement that
 * follows symlinks and keeps permissions, leaves no temporary files, and writes in place where a
 * rename cannot work. Permission cases run as an unprivileged user, and mount cases run in a
 * forked child with its own mount namespace, skipped when none can be made. ConfigManager is
 * checked last: setters save and log, and concurrent saves stay readable.
 */
#include "libs/config.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <atomic>
#include <cmath>
#include <thread>

#include "libs/init.hpp"
#include "shell/log.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;
using sonavel::testing::as_unprivileged_user;
using sonavel::testing::give_to_unprivileged_user;

// Compared byte for byte, so key order, spacing and the final newline all count; ui_accent_color
// is absent because an unset optional is left out of TOML, while the JSON form writes it as null.
const char* kDefaultToml =
    "language = \"zh-CN\"\n"
    "theme = \"__system\"\n"
    "audio_volume = 1.0\n"
    "audio_playback_rate = 1.0\n"
    "audio_follow_playing_track = false\n"
    "audio_muted = false\n"
    "audio_shuffle = false\n"
    "audio_repeat = \"None\"\n"
    "audio_stream_server = true\n"
    "default_view = \"Library\"\n"
    "library_sort_by = \"Artist\"\n"
    "library_sort_order = \"Asc\"\n"
    "library_folders = []\n"
    "library_autorefresh = false\n"
    "sleepblocker = false\n"
    "auto_update_checker = true\n"
    "notifications = false\n"
    "track_view_density = \"normal\"\n"
    "wayland_compat = false\n"
    "menu_bar_visible = false\n";

const char* kDefaultJson =
    R"({"language":"zh-CN","theme":"__system","ui_accent_color":null,"audio_volume":1.0,"audio_playback_rate":1.0,)"
    R"("audio_follow_playing_track":false,"audio_muted":false,"audio_shuffle":false,"audio_repeat":"None",)"
    R"("audio_stream_server":true,"default_view":"Library","library_sort_by":"Artist","library_sort_order":"Asc",)"
    R"("library_folders":[],"library_autorefresh":false,"sleepblocker":false,"auto_update_checker":true,)"
    R"("notifications":false,"track_view_density":"normal","wayland_compat":false,"menu_bar_visible":false})";

// Every field differs from its default, and the folders hold an apostrophe, double quotes, a
// backslash and a tab, so a round trip goes through each quoting path.
Config non_default_config() {
  Config c;
  c.language = "fr";
  c.theme = "dark";
  c.ui_accent_color = "#ff0000";
  c.audio_volume = 0.3f;
  c.audio_playback_rate = 1.25f;
  c.audio_follow_playing_track = true;
  c.audio_muted = true;
  c.audio_shuffle = true;
  c.audio_repeat = Repeat::One;
  c.audio_stream_server = false;
  c.default_view = DefaultView::Playlists;
  c.library_sort_by = SortBy::Duration;
  c.library_sort_order = SortOrder::Dsc;
  c.library_folders = {"/home/u/Music", "/mnt/it's \"quoted\"", "C:\\odd\tname"};
  c.library_autorefresh = true;
  c.sleepblocker = true;
  c.auto_update_checker = false;
  c.notifications = true;
  c.track_view_density = TrackViewDensity::Compact;
  c.wayland_compat = true;
  c.menu_bar_visible = true;
  return c;
}

// The value written for `key` in the TOML form ("" when the key is left out).
std::string toml_value(const std::string& toml, const std::string& key) {
  const std::string prefix = key + " = ";
  // Each step takes the text up to the next newline and moves pos just past it; for key
  // "audio_volume" the prefix is "audio_volume = ", so the line "audio_volume = 1.0" yields "1.0".
  for (std::size_t pos = 0; pos < toml.size();) {
    const auto end = toml.find('\n', pos);
    const std::string line = toml.substr(pos, end - pos);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    pos = end + 1;
  }
  return {};
}

TEST(ConfigForms, DefaultsByteForByte) {
  EXPECT_EQ(config_to_toml(default_config()), kDefaultToml);
  EXPECT_EQ(config_to_json(default_config()), kDefaultJson);
}

TEST(ConfigForms, BothFormsReadBackWhatTheyWrite) {
  const Config c = non_default_config();
  auto from_toml = config_from_toml(config_to_toml(c));
  ASSERT_TRUE(from_toml) << from_toml.error();
  // Config equality covers every field, so any field lost or changed by either writer or reader
  // fails here.
  EXPECT_EQ(*from_toml, c);
  auto from_json = config_from_json(shell::Json::parse(config_to_json(c)));
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_EQ(*from_json, c);
}

// NaN and the infinities have TOML words but become JSON null, and 1e-10 is spelled out as a
// decimal in TOML but with an exponent in JSON.
TEST(ConfigForms, FloatsInTomlAndJson) {
  struct Case {
    float value;
    const char* toml;
    const char* json;
  } cases[] = {
      {1.0f, "1.0", "1.0"},
      {0.1f, "0.1", "0.1"},
      {0.3f, "0.3", "0.3"},
      {0.0f, "0.0", "0.0"},
      {-0.0f, "-0.0", "-0.0"},
      {2.5f, "2.5", "2.5"},
      {1e-10f, "0.0000000001", "1e-10"},
      {NAN, "nan", "null"},
      {-NAN, "-nan", "null"},
      {INFINITY, "inf", "null"},
      {-INFINITY, "-inf", "null"},
  };
  for (const auto& c : cases) {
    Config config;
    config.audio_volume = c.value;
    const std::string toml = config_to_toml(config);
    EXPECT_EQ(toml_value(toml, "audio_volume"), c.toml) << c.value;
    EXPECT_EQ(config_to_json_value(config)["audio_volume"].dump(), c.json) << c.value;
    // Only the TOML form is read back; a NaN never equals itself, so it is checked with isnan
    // instead.
    auto back = config_from_toml(toml);
    ASSERT_TRUE(back) << back.error();
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back->audio_volume));
    } else {
      EXPECT_EQ(back->audio_volume, c.value);
      // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked on its own to prove "-0.0"
      // keeps it.
      EXPECT_EQ(std::signbit(back->audio_volume), std::signbit(c.value));
    }
  }
}

TEST(ConfigForms, TextsAndFolderListsInToml) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"sa\"y", "'sa\"y'"},
      {"C:\\music", "'C:\\music'"},
      {"it's \"both\"", "\"it's \\\"both\\\"\""},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    Config config;
    config.language = c.text;
    const std::string toml = config_to_toml(config);
    EXPECT_EQ(toml_value(toml, "language"), c.written);
    auto back = config_from_toml(toml);
    ASSERT_TRUE(back) << toml << back.error();
    EXPECT_EQ(back->language, c.text);
  }
  Config one;
  one.library_folders = {"/music"};
  // One folder stays on one line; two or more go on lines of their own, indented four spaces with
  // a trailing comma, and the neighbouring keys in the search make the whole value match.
  EXPECT_NE(config_to_toml(one).find("\nlibrary_folders = [\"/music\"]\nlibrary_autorefresh"), std::string::npos);
  Config two;
  two.library_folders = {"/a", "/b"};
  EXPECT_NE(config_to_toml(two).find("\nlibrary_folders = [\n    \"/a\",\n    \"/b\",\n]\nlibrary_autorefresh"),
            std::string::npos);
  // Absent optionals are left out of the file.
  Config absent;
  absent.audio_playback_rate.reset();
  EXPECT_EQ(config_to_toml(absent).find("audio_playback_rate"), std::string::npos);
  // The JSON value keeps the key and writes null, unlike the TOML form, which leaves it out.
  EXPECT_EQ(config_to_json_value(absent)["audio_playback_rate"], nullptr);
}

TEST(ConfigReaders, MissingKeysTakeDefaultsUnknownKeysAreIgnored) {
  // An integer is taken for an f32, an unknown nested object is skipped, and null resets the
  // optional playback rate; every key not given keeps its default.
  auto json = config_from_json(shell::Json::parse(
      R"({"language":"de","audio_volume":1,"extra":{"x":1},"audio_playback_rate":null,"ui_accent_color":"red"})"));
  ASSERT_TRUE(json) << json.error();
  Config expected;
  expected.language = "de";
  expected.audio_playback_rate.reset();
  expected.ui_accent_color = "red";
  EXPECT_EQ(*json, expected);

  auto toml = config_from_toml("language = \"de\"\naudio_volume = 1\nextra = [1, 2]\n[table]\nk = 1\n");
  ASSERT_TRUE(toml) << toml.error();
  Config expected_toml;
  expected_toml.language = "de";
  EXPECT_EQ(*toml, expected_toml);
  // The integer 1 read from TOML comes back as a float and is written as "1.0".
  EXPECT_EQ(toml_value(config_to_toml(*toml), "audio_volume"), "1.0");

  // Numbers beyond the 32-bit range become infinities.
  auto huge = config_from_json(shell::Json::parse(R"({"audio_volume":1e39,"audio_playback_rate":-1e300})"));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->audio_volume, INFINITY);
  EXPECT_EQ(huge->audio_playback_rate, -INFINITY);
  EXPECT_EQ(toml_value(config_to_toml(*huge), "audio_volume"), "inf");
}

// Variant names are case-sensitive, so "Desc" and "Normal" fail, and the message lists three
// choices with "one of" but two with "or"; a top-level value that is not an object fails as
// "expected struct Config".
TEST(ConfigReaders, Messages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"audio_volume":"loud"})", "invalid type: string \"loud\", expected f32"},
      {R"({"audio_repeat":"all"})", "unknown variant `all`, expected one of `All`, `One`, `None`"},
      {R"({"library_sort_order":"Desc"})", "unknown variant `Desc`, expected `Asc` or `Dsc`"},
      {R"({"track_view_density":"Normal"})", "unknown variant `Normal`, expected `normal` or `compact`"},
      {R"({"audio_repeat":1})", "invalid type: integer `1`, expected enum Repeat"},
      {R"({"audio_muted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"audio_muted":null})", "invalid type: null, expected a boolean"},
      {R"({"language":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"library_folders":["/a",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"library_folders":"/a"})", "invalid type: string \"/a\", expected a sequence"},
      {R"({"audio_playback_rate":{}})", "invalid type: map, expected f32"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
      {R"(null)", "invalid type: null, expected struct Config"},
      {R"([1])", "invalid type: sequence, expected struct Config"},
  };
  for (const auto& c : cases) {
    auto result = config_from_json(shell::Json::parse(c.json));
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.message) << c.json;
  }
}

// UTF-8 passes in basic, literal and multiline strings, quoted keys and comments; it fails in a
// bare key, after a value, after a backslash, in an unclosed string, and as a non-breaking space
// used for spacing.
TEST(ConfigReaders, NonAsciiTextOnlyInStringsAndComments) {
  struct Case {
    std::string toml;
    std::optional<std::string> language;  // nullopt: the read fails
  } cases[] = {
      {"language = \"caf\xC3\xA9\" # comment \xC3\xA9\n", "caf\xC3\xA9"},
      {"language = 'caf\xC3\xA9'\n", "caf\xC3\xA9"},
      {"language = 'C:\\dir\\\xC3\xA9\"'\n", "C:\\dir\\\xC3\xA9\""},
      {"language = \"\"\"\ncaf\xC3\xA9\nbar\"\"\"\n", "caf\xC3\xA9\nbar"},
      {"language = '''\ncaf\xC3\xA9 \"x\" \\ '''\n", "caf\xC3\xA9 \"x\" \\ "},
      {"language = \"\\u00e9 \\\"\xC3\xA9\\\"\"\n", "\xC3\xA9 \"\xC3\xA9\""},
      {"language = \"\xF0\x9F\x8E\xB5\"\n", "\xF0\x9F\x8E\xB5"},
      {"\"cl\xC3\xA9\" = 1\nlanguage = \"fr\"\n", "fr"},
      {"# \xC3\xA9t\xC3\xA9\nlanguage = \"fr\"\n", "fr"},
      {"language = \"fr\"\n\xC3\xA9 = 1\n", std::nullopt},
      {"language = \"fr\" \xC3\xA9\n", std::nullopt},
      {"language = \"x\\\xC3\xA9\"\n", std::nullopt},
      {"language = 'caf\xC3\xA9\n", std::nullopt},
      {"language = \xC2\xA0\"fr\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = config_from_toml(c.toml);
    if (c.language) {
      ASSERT_TRUE(config) << c.toml << ": " << config.error();
      EXPECT_EQ(config->language, *c.language) << c.toml;
    } else {
      EXPECT_FALSE(config) << c.toml;
    }
  }
}

// ---------------------------------------------------------------- file and manager

TEST(WriteConfigFile, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFiles) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "config.toml";
  // The first save creates folders a and b; the default text written second must replace the
  // longer first one whole.
  ASSERT_TRUE(write_config_file(path, non_default_config()));
  ASSERT_TRUE(write_config_file(path, default_config()));
  EXPECT_EQ(read_file(path), kDefaultToml);
  // A single entry in the folder shows that no temporary file was left beside config.toml.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteConfigFile, KeepsALinkedFileLinkedAndItsPermissions) {
  TempDir dir;
  dir.write("dotfiles/config.toml", "old");
  fs::permissions(dir / "dotfiles/config.toml", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "sonavel");
  fs::create_symlink(dir / "dotfiles/config.toml", dir / "sonavel/config.toml");
  ASSERT_TRUE(write_config_file(dir / "sonavel/config.toml", default_config()));
  EXPECT_TRUE(fs::is_symlink(dir / "sonavel/config.toml"));
  EXPECT_EQ(read_file(dir / "dotfiles/config.toml"), kDefaultToml);
  // The target was made owner read and write only, and the save must keep exactly those bits.
  EXPECT_EQ(fs::status(dir / "dotfiles/config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Writes the default configuration to `path` as the unprivileged user: "saved", or
// the error's kind and display text.
std::string save_as_unprivileged_user(const TempDir& dir, const fs::path& path) {
  // The tree is handed to the unprivileged user because permission bits do not stop root;
  // as_unprivileged_user yields the closure's text or an error text.
  give_to_unprivileged_user(dir.path());
  auto answer = as_unprivileged_user([&] {
    auto result = write_config_file(path, default_config());
    if (result) return std::string("saved");
    // Only the error's kind and display text are returned, so the caller can compare a single
    // string.
    return (result.error().kind() == AppError::Kind::IO ? "IO: " : "not IO: ") + result.error().display();
  });
  return answer ? *answer : "no answer: " + answer.error();
}

TEST(WriteConfigFile, FailureIsAnIoErrorAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path path = dir.write("sonavel/config.toml", "language = \"fr\"\n");
  // Neither a temporary file beside it nor the file itself can be written.
  fs::permissions(path, fs::perms::owner_read);
  fs::permissions(dir / "sonavel", fs::perms::owner_read | fs::perms::owner_exec);
  // The expected text is the IO kind followed by the OS message for a denied permission.
  EXPECT_EQ(save_as_unprivileged_user(dir, path), "IO: Permission denied (os error 13)");
  fs::permissions(dir / "sonavel", fs::perms::owner_all);
  EXPECT_EQ(read_file(path), "language = \"fr\"\n");
}

TEST(WriteConfigFile, FolderThatCannotBeWrittenWhileTheFileCanIsWrittenInPlace) {
  TempDir dir;
  // The old text is 4001 bytes, longer than the default text, so an in-place write must also cut
  // what follows; the folder without write permission rules out a temporary file.
  const fs::path path = dir.write("sonavel/config.toml", std::string(4000, '#') + "\n");
  fs::permissions(dir / "sonavel", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(save_as_unprivileged_user(dir, path), "saved");
  fs::permissions(dir / "sonavel", fs::perms::owner_all);
  EXPECT_EQ(read_file(path), kDefaultToml);  // the longer old text is cut
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sonavel"), fs::directory_iterator()), 1);
}

// Runs `body` in a child process with a mount namespace of its own (a user namespace
// too when not root); its exit status: 0 passed, 77 no namespace, else failed.
int in_mount_namespace(const std::function<bool()>& body) {
  // The ids are read before the fork so the child can map itself to the same uid and gid inside a
  // new user namespace.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t child = ::fork();
  if (child == 0) {
    auto write = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (uid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write("/proc/self/setgroups", "deny") ||
               !write("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
               !write("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
      ::_exit(77);
    }
    // Making every mount private keeps the test's bind mounts inside the child, so they never
    // reach the parent's view.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 2 and counts as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(WriteConfigFile, BindMountedFileIsWrittenInPlace) {
  // A config.toml bind-mounted from elsewhere (a container, a dotfiles setup): no file
  // can be renamed over a mount point (EBUSY), so the save writes the file itself.
  TempDir dir;
  const fs::path path = dir.write("sonavel/config.toml", "");
  const fs::path source = dir.write("elsewhere/config.toml", std::string(4000, '#') + "\n");
  const int status = in_mount_namespace([&] {
    // A failed bind mount means the environment does not allow it, so the test is skipped rather
    // than failed.
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    auto result = write_config_file(path, default_config());
    if (!result) std::fprintf(stderr, "save failed: %s\n", result.error().display().c_str());
    return result.has_value() && read_file(path) == kDefaultToml;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
  // The text reached the bind source, so the file was written through the mount and not replaced
  // by a rename.
  EXPECT_EQ(read_file(source), kDefaultToml);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sonavel"), fs::directory_iterator()), 1);
}

TEST(WriteConfigFile, ReadOnlyFolderWithAWritableFileIsWrittenInPlace) {
  // The same for root, for whom permissions do not bind: the folder is a read-only
  // mount and the file a writable one inside it.
  TempDir dir;
  const fs::path folder = dir / "sonavel";
  const fs::path path = dir.write("sonavel/config.toml", "language = \"fr\"\n");
  const int status = in_mount_namespace([&] {
    // The folder is bind-mounted onto itself and remounted read-only, then the file is
    // bind-mounted onto itself and remounted without MS_RDONLY, so only the file stays writable.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    auto result = write_config_file(path, default_config());
    if (!result) std::fprintf(stderr, "save failed: %s\n", result.error().display().c_str());
    return result.has_value();
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path), kDefaultToml);
  // One entry: no temporary file was left in the read-only folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(ConfigManager, SettersSaveAndLog) {
  TempDir dir;
  std::vector<std::string> lines;
  // The sink records each log line as target and message so the saves can be counted.
  shell::log::install({}, {[&](const shell::log::Record& r, std::string_view) {
                        lines.push_back(fmt::format("{} {}", r.target, r.message));
                      }});
  ConfigManager manager(dir / "config.toml", default_config());
  ASSERT_TRUE(manager.set_menu_bar_flag(true));
  ASSERT_TRUE(manager.set_sleepblocker_flag(true));
  shell::log::uninstall();
  EXPECT_TRUE(manager.read_config().menu_bar_visible);
  auto saved = config_from_toml(read_file(dir / "config.toml"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->menu_bar_visible);
  EXPECT_TRUE(saved->sleepblocker);
  // Each of the two setters saved and logged exactly once.
  EXPECT_EQ(lines, (std::vector<std::string>(2, "sonavel::plugins::config Config updated")));
}

TEST(ConfigManager, FailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  // A plain file where the folder should be makes creating the folder fail, which gives an IO
  // error.
  dir.write("blocker", "a file where the folder should be");
  ConfigManager manager(dir / "blocker" / "config.toml", default_config());
  auto result = manager.set_menu_bar_flag(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::IO);
  // The failed save leaves the new value in memory.
  EXPECT_TRUE(manager.read_config().menu_bar_visible);
}

TEST(ConfigManager, ConcurrentSavesNeverExposeAPartialFileAndEndWithTheLatestRecord) {
  TempDir dir;
  const fs::path path = dir / "config.toml";
  ConfigManager manager(path, non_default_config());
  // The first save creates the file before the reader starts, so every read finds a file to parse.
  ASSERT_TRUE(manager.save_config());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = read_file(path);
      if (!config_from_toml(text)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        manager.update([&](Config& c) {
          c.language = fmt::format("lang-{}-{}", t, i);
          // The folder count cycles from 0 to 6, so saves differ in length and a torn or cut write
          // would show as a failed parse.
          c.library_folders.assign(static_cast<std::size_t>(i % 7), std::string(200, 'f'));
        });
        ASSERT_TRUE(manager.save_config());
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto final_file = config_from_toml(read_file(path));
  ASSERT_TRUE(final_file);
  // The file must match the manager's last in-memory record, so the last save to finish carries
  // the latest change.
  EXPECT_EQ(*final_file, manager.read_config());
}

}  // namespace
