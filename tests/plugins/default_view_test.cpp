/*
 * Tests the default-view plugin through a fake app. On the main window's first finished load of
 * the bare index page, the plugin navigates to the configured route's fragment and logs it. Its
 * set command checks the argument, stores it through the shared config manager and saves the file.
 * The fixture collects each log record as a "target message" line and registers the config plugin
 * before the default-view plugin, so the manager is in app state when commands run.
 */
#include "plugins/default_view.hpp"

#include <gtest/gtest.h>

#include "plugins/config.hpp"
#include "shell/log.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace sonavel;
using sonavel::testing::FakeApp;
using sonavel::testing::FakeWindow;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;

// Every window is created with this URL. Loads of it without a fragment are the ones that get
// redirected. With any fragment, even an empty one, the tests expect them to be left alone.
const std::string kIndex = "sonavel://localhost/index.html";

class DefaultViewPlugin : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ConfigManager> manager = std::make_shared<ConfigManager>(dir / "config.toml", default_config());
  FakeApp app;
  std::vector<std::string> lines;

  void SetUp() override {
    // The sink captures this and appends to lines, so TearDown must uninstall it before the
    // fixture and its vector are destroyed.
    shell::log::install({}, {[this](const shell::log::Record& r, std::string_view) {
                          lines.push_back(fmt::format("{} {}", r.target, r.message));
                        }});
    ASSERT_TRUE(app.add_plugin(plugins::config_plugin(manager)));
    // The config plugin goes in first. Without it the set command fails with the unmanaged-state
    // error, as the last test shows.
    ASSERT_TRUE(app.add_plugin(plugins::default_view_plugin()));
  }
  void TearDown() override { shell::log::uninstall(); }

  FakeWindow& window(const std::string& label) {
    shell::WindowOptions options;
    options.label = label;
    options.url = kIndex;
    // create_window returns a wrapped pointer to the base window type. The cast relies on FakeApp
    // creating FakeWindow objects, which record navigations.
    return *static_cast<FakeWindow*>(*app.create_window(options));
  }
  void load(FakeWindow& w, shell::PageLoadEvent event, const std::string& url) {
    // Calls the page-load hook of the last plugin added directly. That is default-view, because
    // SetUp adds it after the config plugin.
    app.plugins_.back().on_page_load(w, event, url);
  }
};

TEST_F(DefaultViewPlugin, FirstFinishedLoadGoesToTheConfiguredRoute) {
  struct Case {
    DefaultView view;
    std::string route;
  } cases[] = {{DefaultView::Library, "/library"}, {DefaultView::Artists, "/artists"},
               {DefaultView::Playlists, "/playlists"}};
  auto& main = window("main");
  for (const auto& c : cases) {
    manager->update([&](Config& config) { config.default_view = c.view; });
    // Recorded navigations and log lines are reset on each pass, so the checks see only this
    // case's effects. For example, Artists must give exactly one navigation, to kIndex +
    // "#/artists".
    main.navigations_.clear();
    lines.clear();
    load(main, shell::PageLoadEvent::Finished, kIndex);
    EXPECT_EQ(main.navigations_, std::vector<std::string>{kIndex + "#" + c.route});
    EXPECT_EQ(lines, std::vector<std::string>{"sonavel::plugins::default_view Navigating to '" + c.route + "'"});
    // The redirected load carries a fragment and is left alone.
    load(main, shell::PageLoadEvent::Finished, kIndex + "#" + c.route);
    EXPECT_EQ(main.navigations_.size(), 1u);
  }
}

TEST_F(DefaultViewPlugin, OtherLoadsAreLeftAlone) {
  auto& main = window("main");
  auto& other = window("other");
  // None of these four loads may redirect: a Started event, a window not labelled main, a URL that
  // already has a route, and a URL with an empty fragment.
  load(main, shell::PageLoadEvent::Started, kIndex);
  load(other, shell::PageLoadEvent::Finished, kIndex);
  load(main, shell::PageLoadEvent::Finished, kIndex + "#/artists");
  load(main, shell::PageLoadEvent::Finished, kIndex + "#");
  EXPECT_TRUE(main.navigations_.empty());
  EXPECT_TRUE(other.navigations_.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(DefaultViewPlugin, SetStoresAndSavesTheChoice) {
  auto result = app.invoke("default-view", "set", {{"defaultView", "Artists"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(manager->read_config().default_view, DefaultView::Artists);
  // The saved TOML must hold the value on its own line, framed by newlines.
  EXPECT_NE(read_file(dir / "config.toml").find("\ndefault_view = \"Artists\"\n"), std::string::npos);
  // The plugin's line comes before the config plugin's "Config updated" line, and both are the
  // only records.
  EXPECT_EQ(lines, (std::vector<std::string>{"sonavel::plugins::default_view Default view set to 'Artists'",
                                             "sonavel::plugins::config Config updated"}));
}

TEST_F(DefaultViewPlugin, SetRefusals) {
  // Every refusal starts with this text naming the argument and the command. The rest is the
  // deserializer's own message: a missing key, a case-sensitive unknown variant, or a wrong JSON
  // type.
  const std::string prefix = "invalid args `defaultView` for command `set`: ";
  struct Case {
    shell::Json args;
    std::string error;
  } cases[] = {
      {shell::Json::object(), prefix + "command set missing required key defaultView"},
      {{{"defaultView", "artists"}},
       prefix + "unknown variant `artists`, expected one of `Library`, `Artists`, `Playlists`"},
      {{{"defaultView", 1}}, prefix + "invalid type: integer `1`, expected enum DefaultView"},
      {{{"defaultView", nullptr}}, prefix + "invalid type: null, expected enum DefaultView"},
  };
  for (const auto& c : cases) {
    auto result = app.invoke("default-view", "set", c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error);
  }
  // After all the refusals nothing has changed: the value is still the default Library, no config
  // file was written and nothing was logged.
  EXPECT_EQ(manager->read_config().default_view, DefaultView::Library);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
  EXPECT_TRUE(lines.empty());
}

// Only default-view is added, so no config manager is in state, and set returns the shell's
// standard text for the configManager key.
TEST(DefaultViewState, SetWithoutTheManagerGetsTheShellsStateError) {
  FakeApp app;
  ASSERT_TRUE(app.add_plugin(plugins::default_view_plugin()));
  auto result = app.invoke("default-view", "set", {{"defaultView", "Artists"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), shell::unmanaged_state_text("configManager", "set"));
}

}  // namespace
