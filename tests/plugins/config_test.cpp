/*
 * Tests the config plugin: its get_config, set_config and get_storage_dir commands, the script it
 * injects, and how it reports a bad file found at load. set_config replaces the whole record.
 * Parse, range and size refusals must leave both memory and config.toml untouched. Save failures
 * come after memory has already changed. Every failure is answered with the plain error text the
 * page receives.
 */
#include "plugins/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "libs/init.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace sonavel;
namespace fs = std::filesystem;
using shell::Json;
using sonavel::testing::FakeApp;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;

class ConfigPlugin : public ::testing::Test {
 protected:
  TempDir dir;
  // The manager's file is not written until the first save.
  std::shared_ptr<ConfigManager> manager = std::make_shared<ConfigManager>(dir / "config.toml", default_config());
  FakeApp app;

  void SetUp() override { ASSERT_TRUE(app.add_plugin(plugins::config_plugin(manager))); }

  Json stored_file() { return config_to_json_value(*config_from_toml(read_file(dir / "config.toml"))); }
};

TEST_F(ConfigPlugin, GetConfigAnswersTheJsonForm) {
  auto result = app.invoke("config", "get_config");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, config_to_json_value(default_config()));
}

TEST_F(ConfigPlugin, SetConfigReplacesTheWholeRecordAndSaves) {
  // Set first to show that a key left out of set_config returns to its default instead of keeping
  // the old value.
  manager->update([](Config& c) { c.audio_muted = true; });
  auto result = app.invoke("config", "set_config",
                           {{"config", {{"language", "fr"}, {"audio_playback_rate", nullptr}, {"unknown", 1}}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr);
  Config expected;
  expected.language = "fr";
  expected.audio_playback_rate.reset();
  EXPECT_EQ(manager->read_config(), expected);  // audio_muted back to its default
  auto got = app.invoke("config", "get_config");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["audio_playback_rate"], nullptr);
  EXPECT_EQ((*got)["language"], "fr");
  const std::string file = read_file(dir / "config.toml");
  // The saved file matches the expected settings exactly. A cleared optional and an unknown key do
  // not appear in it.
  EXPECT_EQ(file, config_to_toml(expected));
  EXPECT_EQ(file.find("unknown"), std::string::npos);
  EXPECT_EQ(file.find("audio_playback_rate"), std::string::npos);
}

TEST_F(ConfigPlugin, SetConfigRefusals) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `config` for command `set_config`: command set_config missing required key config"},
      {{{"config", nullptr}},
       "invalid args `config` for command `set_config`: invalid type: null, expected struct Config"},
      {{{"config", {{"audio_volume", "loud"}}}},
       "invalid args `config` for command `set_config`: invalid type: string \"loud\", expected f32"},
      {{{"config", {{"audio_repeat", "all"}}}},
       "invalid args `config` for command `set_config`: unknown variant `all`, expected one of `All`, `One`, `None`"},
  };
  // This writes a file, and it sets a value that any accepted set_config would reset to default.
  // So unchanged memory and an unchanged file prove no refused call applied anything.
  ASSERT_TRUE(manager->set_menu_bar_flag(true));
  const std::string before = read_file(dir / "config.toml");
  for (const auto& c : cases) {
    auto result = app.invoke("config", "set_config", c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(manager->read_config().menu_bar_visible);
  EXPECT_EQ(read_file(dir / "config.toml"), before);
}

TEST_F(ConfigPlugin, SetConfigRefusesNumbersThePlayerCannotUse) {
  const std::string prefix = "invalid args `config` for command `set_config`: ";
  struct Case {
    const char* key;
    Json value;
    const char* error;  // empty: accepted
  } cases[] = {
      {"audio_volume", -5.0, "`audio_volume` must be a number from 0 to 1, not -5.0"},
      {"audio_volume", 1.01, "`audio_volume` must be a number from 0 to 1, not 1.01"},
      {"audio_volume", 1e39, "`audio_volume` must be a number from 0 to 1, not inf"},
      {"audio_volume", NAN, "`audio_volume` must be a number from 0 to 1, not nan"},
      {"audio_playback_rate", 1e9, "`audio_playback_rate` must be a number from 0.5 to 5, not 1000000000.0"},
      {"audio_playback_rate", 0.49, "`audio_playback_rate` must be a number from 0.5 to 5, not 0.49"},
      {"audio_playback_rate", -1e300, "`audio_playback_rate` must be a number from 0.5 to 5, not -inf"},
      {"audio_volume", 0, ""},
      {"audio_volume", 1, ""},
      {"audio_playback_rate", 0.5, ""},
      {"audio_playback_rate", 5, ""},
      {"audio_playback_rate", nullptr, ""},
  };
  ASSERT_TRUE(manager->set_menu_bar_flag(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // Compared against the state before this case, which earlier accepted cases may have changed.
    const Config config_before = manager->read_config();
    const std::string file_before = read_file(dir / "config.toml");
    // Language rides along with every case: accepted ones must apply the whole record, and refused
    // ones must apply none of it.
    auto result = app.invoke("config", "set_config", {{"config", {{"language", "fr"}, {c.key, c.value}}}});
    if (*c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), prefix + c.error);
      // Refused before anything changed.
      EXPECT_EQ(manager->read_config(), config_before);
      EXPECT_EQ(read_file(dir / "config.toml"), file_before);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(config_to_json_value(manager->read_config())[c.key], c.value);
      EXPECT_EQ(manager->read_config().language, "fr");
    }
  }
}

TEST_F(ConfigPlugin, SetConfigSaveFailureIsAnsweredWithTheDisplayText) {
  // dir.write returns the path of a regular file, so config.toml cannot be created beneath it. The
  // answer is the OS error text, yet memory already holds "fr".
  auto blocked = std::make_shared<ConfigManager>(dir.write("file", "") / "config.toml", default_config());
  FakeApp other;
  ASSERT_TRUE(other.add_plugin(plugins::config_plugin(blocked)));
  auto result = other.invoke("config", "set_config", {{"config", {{"language", "fr"}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_EQ(blocked->read_config().language, "fr");

  // config.toml a link to a FIFO: the answer names the file and what it leads to.
  TempDir linked;
  ASSERT_EQ(::mkfifo((linked / "fifo").c_str(), 0600), 0);
  fs::create_symlink(linked / "fifo", linked / "config.toml");
  auto to_fifo = std::make_shared<ConfigManager>(linked / "config.toml", default_config());
  FakeApp third;
  ASSERT_TRUE(third.add_plugin(plugins::config_plugin(to_fifo)));
  result = third.invoke("config", "set_config", {{"config", {{"language", "fr"}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("cannot write {}: it is a link to a FIFO, not to a regular file; the FIFO is "
                                        "left as it is",
                                        path_quoted(linked / "config.toml")));
  // Refusing the write must leave the FIFO in place.
  EXPECT_TRUE(fs::is_fifo(linked / "fifo"));
}

TEST_F(ConfigPlugin, SetConfigRefusesSettingsTheNextStartWouldNotRead) {
  // A file beyond what start-up reads would cost every setting at the next start.
  ASSERT_TRUE(manager->set_menu_bar_flag(true));
  const Config config_before = manager->read_config();
  const std::string file_before = read_file(dir / "config.toml");
  Config empty_theme;
  empty_theme.theme.clear();
  // The first value is the limit minus the bytes the settings take with an empty theme. A theme of
  // that many characters therefore fills exactly the limit. One more character gives limit+1, the
  // number the error reports.
  const std::string fits(kMaxConfigFileBytes - config_to_toml(empty_theme).size(), 'x');
  const std::string too_large = fits + "x";
  auto result = app.invoke("config", "set_config", {{"config", {{"theme", too_large}}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            fmt::format("invalid args `config` for command `set_config`: the settings would take {} bytes in "
                        "config.toml, more than the {} bytes read at start",
                        kMaxConfigFileBytes + 1, kMaxConfigFileBytes));
  EXPECT_EQ(manager->read_config(), config_before);
  EXPECT_EQ(read_file(dir / "config.toml"), file_before);

  // Exactly the limit is saved, and the next start reads it back.
  ASSERT_TRUE(app.invoke("config", "set_config", {{"config", {{"theme", fits}}}}));
  EXPECT_EQ(fs::file_size(dir / "config.toml"), kMaxConfigFileBytes);
  // load_config reads the folder the way the next start would.
  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->read_config().theme, fits);
}

TEST_F(ConfigPlugin, StorageDirFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate getenv's pointer. The variable is restored before any
  // ASSERT, so a failure cannot leak into later tests.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  auto result = app.invoke("config", "get_storage_dir");
  old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "/srv/cfg/sonavel");
}

TEST(ConfigPluginState, CommandsBeforeSetupGetTheShellsStateError) {
  FakeApp app;
  TempDir dir;
  auto plugin = plugins::config_plugin(std::make_shared<ConfigManager>(dir / "config.toml", default_config()));
  // With setup removed, the manager never becomes app state. The command fails with the shell's
  // unmanaged-state text, which names the state and the command.
  plugin.setup = nullptr;
  ASSERT_TRUE(app.add_plugin(std::move(plugin)));
  auto result = app.invoke("config", "get_config");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), shell::unmanaged_state_text("configManager", "get_config"));
}

TEST(ConfigPluginState, ASecondManagerDoesNotReplaceTheFirst) {
  FakeApp app;
  TempDir dir;
  auto first = std::make_shared<ConfigManager>(dir / "a.toml", default_config());
  auto second = std::make_shared<ConfigManager>(dir / "b.toml", default_config());
  ASSERT_TRUE(app.add_plugin(plugins::config_plugin(first)));
  ASSERT_TRUE(app.add_plugin(plugins::config_plugin(second)));
  // The first manager stays the app's state.
  EXPECT_EQ(app.try_state<ConfigManager>(), first);
}

TEST(ConfigInitScript, TextIsFixedAtStartUp) {
  const std::string json = config_to_json(default_config());
  EXPECT_EQ(plugins::config_init_script(default_config()),
            "\n            window.__QUORVEL_INITIAL_CONFIG = " + json +
                ";\n            window.__QUORVEL_PLATFORM = \"linux\";\n        ");

  TempDir dir;
  auto manager = std::make_shared<ConfigManager>(dir / "config.toml", default_config());
  auto plugin = plugins::config_plugin(manager);
  // The script was fixed from the settings at build time, so this later update must not change it.
  manager->update([](Config& c) { c.language = "fr"; });
  EXPECT_EQ(plugin.name, "config");
  EXPECT_EQ(plugin.init_script, plugins::config_init_script(default_config()));
  for (const char* name : {"get_config", "set_config", "get_storage_dir"}) {
    ASSERT_TRUE(plugin.commands.contains(name));
    // All three commands run in Sync mode.
    EXPECT_EQ(plugin.commands.at(name).mode, shell::CommandMode::Sync);
  }
}

TEST(ConfigPluginStartup, LogsWhatTheLoadDidAboutAnUnreadableFile) {
  TempDir dir;
  dir.write("config.toml", "audio_repeat = \"all\"\n");
  auto manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  // Capture starts after load_config but before add_plugin, and the load's message is still
  // caught. So the message is logged when the plugin is added.
  sonavel::testing::LogCapture log;
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(plugins::config_plugin(*manager)));
  const auto lines = log.messages("sonavel::libs::init");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not be read (unknown variant `all`"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("a copy was kept as \"" + (dir / "config.toml.bak").string() + "\""), std::string::npos)
      << lines[0];
  // The backup keeps the file's original bytes.
  EXPECT_EQ(read_file(dir / "config.toml.bak"), "audio_repeat = \"all\"\n");
}

}  // namespace
