// Key blocking, menu texts and saved window state.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/keys.hpp"
#include "shell/menu_text.hpp"
#include "shell/plugins.hpp"
#include "shell/window_state.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

// True only when blocked_keys(flags) lists the key with exactly these ctrl and shift states and
// with neither alt nor meta, so an entry that also needs alt or meta counts as not blocked here.
bool blocks(std::uint32_t flags, const std::string& key, bool ctrl, bool shift) {
  for (const auto& k : shell::blocked_keys(flags)) {
    if (k.key == key && k.ctrl == ctrl && k.shift == shift && !k.alt && !k.meta) return true;
  }
  return false;
}

TEST(KeyBlocking, ProgramFlagsBlockEverythingButShiftTab) {
  const std::uint32_t flags = 0x3ef;
  struct Case {
    std::string key;
    bool ctrl, shift, blocked;
  } cases[] = {
      {"f", true, false, true},  {"f", true, true, false}, {"F3", false, false, true}, {"g", true, true, true},
      {"F7", false, false, true}, {"i", true, true, true}, {"i", true, false, false},  {"j", true, false, true},
      {"Tab", false, true, false}, {"F5", true, false, true}, {"r", true, true, true}, {"u", true, false, true},
      {"o", true, false, true},  {"p", true, true, true},  {"l", true, false, false},
  };
  // Each case checks one key combination against this flag set; shift+Tab passes here, yet the
  // FocusMove flag on its own blocks it.
  for (const auto& c : cases) EXPECT_EQ(blocks(flags, c.key, c.ctrl, c.shift), c.blocked) << c.key << c.ctrl << c.shift;
  EXPECT_TRUE(blocks(shell::block::FocusMove, "Tab", false, true));
  EXPECT_NE(shell::prevent_default_script(flags).find("contextmenu"), std::string::npos);
  // Clearing the ContextMenu bit takes every mention of contextmenu out of the script, so that bit
  // alone decides whether the menu is stopped.
  EXPECT_EQ(shell::prevent_default_script(flags & ~shell::block::ContextMenu).find("contextmenu"), std::string::npos);
  auto plugin = shell::prevent_default_plugin(flags);
  EXPECT_EQ(plugin.name, "prevent-default");
  // The plugin carries the same script that prevent_default_script builds for these flags as its
  // init script.
  EXPECT_EQ(plugin.init_script, shell::prevent_default_script(flags));
}

TEST(MenuText, MnemonicsAndAccelerators) {
  // A single & marks a mnemonic and becomes _, a doubled && stands for a literal &, and an
  // underscore already there is doubled so it is not read as a mnemonic.
  EXPECT_EQ(shell::mnemonic_label("文件(&F)"), "文件(_F)");
  EXPECT_EQ(shell::mnemonic_label("Save && Quit"), "Save & Quit");
  EXPECT_EQ(shell::mnemonic_label("a_b"), "a__b");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"CmdOrCtrl+T", "<Control>t"},        {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Alt+I", "<Control><Alt>i"}, {"Ctrl+O", "<Control>o"},
      {"Ctrl++", "<Control>plus"},          {"Shift+F5", "<Shift>F5"},
      {"", std::nullopt},                   {"Hyper+X", std::nullopt},
      {"Ctrl+", std::nullopt},              {"Ctrl+Nonsense", std::nullopt},
  };
  // An empty string, an unknown modifier, a missing key or an unknown key name gives no
  // accelerator; punctuation keys map to named keys such as comma and plus.
  for (const auto& c : cases) EXPECT_EQ(shell::gtk_accelerator(c.in), c.out) << c.in;
}

TEST(WindowState, RoundTripsAndSurvivesBadFiles) {
  sonavel::testing::TempDir dir;
  auto file = dir / "app" / ".window-state.json";
  EXPECT_TRUE(shell::load_window_states(file).empty());
  shell::WindowStates states;
  // Fields go by position in the order to_json writes them below: width, height, x, y, prev_x,
  // prev_y, maximized, visible, decorated, fullscreen.
  states["main"] = {1100, 720, 10, 20, 10, 20, true, false, true, false};
  ASSERT_EQ(shell::save_window_states(file, states), std::error_code());
  auto loaded = shell::load_window_states(file);
  ASSERT_EQ(loaded.size(), 1u);
  const auto& g = loaded["main"];
  EXPECT_EQ(std::tie(g.width, g.height, g.x, g.y, g.maximized, g.visible), std::tuple(1100, 720, 10, 20, true, false));
  EXPECT_EQ(shell::to_json(g).dump(),
            R"({"width":1100,"height":720,"x":10,"y":20,"prev_x":10,"prev_y":20,"maximized":true,"visible":false,)"
            R"("decorated":true,"fullscreen":false})");

  // Empty, truncated, non-object and non-object entry files all load as no states rather than
  // failing.
  for (const std::string bad : {"", "{", "[1,2]", R"({"main": 3})"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_TRUE(shell::load_window_states(file).empty()) << bad;
  }
  // Fields are judged one by one: a string width and an x out of range fall back to 0, while the
  // valid height is kept.
  std::ofstream(file, std::ios::trunc) << R"({"main": {"width": "wide", "height": 600, "x": 99999999999}})";
  auto partial = shell::load_window_states(file)["main"];
  EXPECT_EQ(partial.width, 0);
  EXPECT_EQ(partial.height, 600);
  EXPECT_EQ(partial.x, 0);
}

TEST(LogPlugin, PageRecordsNeedALevelAndAMessage) {
  sonavel::testing::FakeApp app;
  shell::Plugin plugin = shell::log_plugin({});
  // With setup cleared, adding the plugin does not replace the logger the test set up.
  plugin.setup = nullptr;  // keep the test's own logger
  app.add_plugin(std::move(plugin));
  // A valid record is answered with JSON null.
  EXPECT_EQ(app.invoke("log", "log", {{"level", 3}, {"message", "hello"}}), shell::Json(nullptr));
  EXPECT_EQ(app.invoke("log", "log", {{"level", 9}, {"message", "x"}}).error(),
            "invalid args `level` for command `log`: expected a level from 1 to 5");
  EXPECT_EQ(app.invoke("log", "log", {{"level", 3}}).error(),
            "invalid args `message` for command `log`: command log missing required key message");
  // page_level and level_from_page are inverses over all five levels.
  for (auto level : {shell::log::Level::Error, shell::log::Level::Warn, shell::log::Level::Info,
                     shell::log::Level::Debug, shell::log::Level::Trace}) {
    EXPECT_EQ(shell::level_from_page(shell::page_level(level)), level);
  }
}

}  // namespace
