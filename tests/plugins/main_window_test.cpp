/*
 * Tests the main window helpers. window_theme maps only the exact lowercase strings "dark" and
 * "light" to a theme; any other text, empty included, gives None. setup_main_window fails until a
 * config manager is managed, then builds a hidden window labelled main, themed from the config,
 * with fixed size limits.
 */
#include <gtest/gtest.h>

#include "plugins/main_window.hpp"
#include "support/fake_app.hpp"

namespace {

TEST(MainWindow, ThemeOnlyForExactDarkOrLight) {
  struct Case {
    std::string text;
    shell::Theme theme;
  } cases[] = {{"dark", shell::Theme::Dark},   {"light", shell::Theme::Light}, {"Dark", shell::Theme::None},
               {"LIGHT", shell::Theme::None},  {"", shell::Theme::None},       {"__system", shell::Theme::None}};
  for (const auto& c : cases) EXPECT_EQ(sonavel::plugins::window_theme(c.text), c.theme) << c.text;
}

TEST(MainWindow, BuiltHiddenWithItsMinimumSize) {
  sonavel::testing::FakeApp app;
  EXPECT_FALSE(sonavel::plugins::setup_main_window(app));  // no configuration registered yet
  sonavel::Config config;
  config.theme = "dark";
  app.manage(std::make_shared<sonavel::ConfigManager>("/nonexistent/config.toml", config));
  ASSERT_TRUE(sonavel::plugins::setup_main_window(app));
  auto* window = app.fake_window("main");
  ASSERT_NE(window, nullptr);
  const auto& o = window->options_;
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(window->theme(), shell::Theme::Dark);
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(o.title, "Sonavel");
  // Width and height equal the minimums, so the window opens at its smallest allowed size.
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height), std::tuple(900, 550, 900, 550));
  EXPECT_TRUE(o.zoom_hotkeys);
}

}  // namespace
