#include "libs/init.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kDefaultToml = config_to_toml(default_config());

TEST(UserConfigDir, XdgConfigHomeOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* xdg;
    const char* expected;
  } cases[] = {
      {"/custom/config", "/custom/config"},
      {nullptr, "/home/someone/.config"},
      {"", "/home/someone/.config"},
      {"relative/config", "/home/someone/.config"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(user_config_dir(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/custom/config");
  EXPECT_EQ(get_storage_dir(), fs::path("/custom/config/sonavel"));
}

TEST(UserConfigDir, FallsBackToThePasswordEntryWithoutHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto dir = user_config_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), ".config");
}

TEST(MigrateConfigFolder, RenamesOnlyWhenTheNewFolderIsMissing) {
  TempDir dir;
  dir.write("quorvel/config.toml", "old");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Renamed config folder from quorvel to sonavel\n");
  EXPECT_FALSE(fs::exists(dir / "quorvel"));
  EXPECT_EQ(read_file(dir / "sonavel/config.toml"), "old");

  // Both exist: nothing happens.
  dir.write("quorvel/config.toml", "older");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(dir / "quorvel/config.toml"), "older");
  EXPECT_EQ(read_file(dir / "sonavel/config.toml"), "old");

  // Neither exists: nothing happens.
  TempDir empty;
  ASSERT_TRUE(migrate_config_folder(empty.path()));
  EXPECT_FALSE(fs::exists(empty / "sonavel"));
}

TEST(MigrateConfigFolder, LinksAreFollowed) {
  // "sonavel" as a link to a folder counts as present; a link to nowhere does not,
  // and a folder cannot be renamed over it.
  TempDir dir;
  dir.write("quorvel/config.toml", "old");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "sonavel");
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "quorvel"));

  fs::remove(dir / "sonavel");
  fs::create_symlink(dir / "nowhere", dir / "sonavel");
  auto failed = migrate_config_folder(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "quorvel/config.toml"), "old");

  // "quorvel" as a link to a folder is renamed too (the link itself moves).
  TempDir other;
  other.write("real/config.toml", "linked");
  fs::create_directory_symlink(other / "real", other / "quorvel");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(other.path()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(other / "sonavel/config.toml"), "linked");
}

TEST(MigrateConfigFolder, FailedRenameIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  dir.write("cfg/quorvel/config.toml", "old");
  fs::permissions(dir / "cfg", fs::perms::owner_read | fs::perms::owner_exec);
  auto result = migrate_config_folder(dir / "cfg");
  fs::permissions(dir / "cfg", fs::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(dir / "cfg/quorvel/config.toml"));
}

TEST(LoadConfig, MissingFolderIsCreatedWithTheDefaultFile) {
  TempDir dir;
  auto manager = load_config(dir / "deep" / "sonavel");
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->read_config(), default_config());
  EXPECT_EQ((*manager)->path(), dir / "deep" / "sonavel" / "config.toml");
  EXPECT_EQ(read_file(dir / "deep" / "sonavel" / "config.toml"), kDefaultToml);
}

TEST(LoadConfig, BadFilesGiveTheDefaultsAndAreRewritten) {
  struct Case {
    const char* name;
    std::string bytes;
    bool defaults;  // false: the file is read
  } cases[] = {
      {"empty", "", true},
      {"bom only", "\xEF\xBB\xBF", true},
      {"bom then keys", "\xEF\xBB\xBFlanguage = \"fr\"\n", false},
      {"binary garbage", std::string("\x00\x01\xFF\xFE\x80garbage", 12), true},
      {"invalid utf-8 in a string", "language = \"\xFF\"\n", true},
      {"string for a float", "language = \"fr\"\naudio_volume = \"loud\"\n", true},
      {"enum in the wrong case", "language = \"fr\"\naudio_repeat = \"all\"\n", true},
      {"integer beyond 64 bits", "language = \"fr\"\naudio_volume = 99999999999999999999\n", true},
      {"huge float", "language = \"fr\"\naudio_volume = 1e999\n", true},
      {"whole number for a float", "language = \"fr\"\naudio_volume = 1\n", false},
      {"duplicate key", "language = \"fr\"\nlanguage = \"de\"\n", true},
      {"array of mixed types", "library_folders = [\"/a\", 1]\n", true},
      {"table for a text", "[language]\nx = 1\n", true},
      {"date for a bool", "audio_muted = 1979-05-27\n", true},
      {"unknown key only", "colour = \"red\"\n", true},
      {"truncated string", "language = \"fr", true},
      {"not toml", "{\"language\": \"fr\"}", true},
      {"deeply nested arrays", "library_folders = " + std::string(100000, '['), true},
      {"deeply nested tables", "language = " + std::string(100000, '{'), true},
      {"nested array for folders", "library_folders = [[\"/a\"]]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("config.toml", c.bytes);
    auto manager = load_config(dir.path());
    ASSERT_TRUE(manager);
    const Config config = (*manager)->read_config();
    if (c.defaults) {
      EXPECT_EQ(config, default_config());
    } else {
      EXPECT_EQ(config.language, "fr");
    }
    const std::string rewritten = read_file(dir / "config.toml");
    EXPECT_EQ(rewritten, config_to_toml(config));
    EXPECT_FALSE(rewritten.starts_with("\xEF\xBB\xBF"));
  }
}

TEST(LoadConfig, TruncatedAndCorruptedRealFilesNeverCrash) {
  Config full;
  full.language = "fr";
  full.ui_accent_color = "#00ff00";
  full.audio_volume = 0.42f;
  full.library_folders = {"/home/u/Music", "/mnt/it's \"here\"", "/caf\xC3\xA9"};
  full.audio_repeat = Repeat::All;
  const std::string text = "\xEF\xBB\xBF" + config_to_toml(full);

  std::size_t parsed = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto config = parse_config_file(std::string_view(text).substr(0, n));
    if (config) ++parsed;
  }
  EXPECT_GT(parsed, 0u);
  EXPECT_EQ(parse_config_file(text), full);

  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char replacement : {'\0', '\xFF', '"', '[', '=', '\n', '#', '\x80'}) {
      std::string corrupt = text;
      corrupt[i] = replacement;
      auto config = parse_config_file(corrupt);
      if (config) {
        // Whatever was read writes back as a file that reads the same.
        EXPECT_EQ(parse_config_file(config_to_toml(*config)).value_or(Config{}).language, config->language);
      }
    }
  }

  // Through the real start-up load: a cut file falls back and is rewritten.
  TempDir dir;
  dir.write("config.toml", text.substr(0, text.size() / 2));
  auto manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(parse_config_file(read_file(dir / "config.toml")));
}

TEST(LoadConfig, UnwritableFileIsAnError) {
  TempDir dir;
  dir.write("storage", "a file where the folder should be");
  auto manager = load_config(dir / "storage");
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().kind(), AppError::Kind::IO);
}

}  // namespace
