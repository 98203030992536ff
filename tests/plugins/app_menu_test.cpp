// The application menu: its tree, the events its items send, and the menu-bar commands.
#include "plugins/app_menu.hpp"

#include <gtest/gtest.h>

#include "libs/config.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using shell::MenuItem;
using shell::StandardItem;
using testing::FakeApp;
using testing::FakeWindow;

// Each test starts from one app with the menu plugin, a ConfigManager with default settings whose
// file is not yet written, and a hidden window labelled "main". Calling on_window_ready by hand
// builds that window's menu.
class AppMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first test shows this file becomes the About icon. The broken-icon test replaces it with
    // plain text or removes it.
    resources.write("icons/icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image");
    app.resource_dir_ = resources.path();
    // The last four identity fields reappear in the About entry as version, sole author, website
    // and website label. The website is also what "report_an_issue" opens.
    app.context_.identity = {"Sonavel", "org.sonavel.app", "1.2.3", "The Sonavel developers",
                             "https://sonavel.org", "sonavel.org"};
    manager = std::make_shared<ConfigManager>(config_dir / "config.toml", Config{});
    app.manage(manager);
    ASSERT_TRUE(app.add_plugin(plugins::app_menu_plugin()).has_value());
    shell::WindowOptions options;
    options.label = "main";
    // Reload must navigate back to exactly this URL.
    options.url = "app://localhost/index.html#/library";
    // Kept hidden so that show_window's effect, and the lack of one from menu items, can be seen.
    options.visible = false;
    window = static_cast<FakeWindow*>(*app.create_window(options));
    // The menu plugin is the only one added, so it is front().
    app.plugins_.front().on_window_ready(*window);
  }

  // Event names in the order they were sent.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app.events()) names.push_back(e.name);
    return names;
  }

  testing::TempDir resources, config_dir;
  FakeApp app;
  std::shared_ptr<ConfigManager> manager;
  FakeWindow* window = nullptr;
};

// One row per menu entry: submenu, kind, id, label, accelerator, standard item.
struct Row {
  std::string submenu;
  MenuItem::Kind kind;
  std::string id, label, accelerator;
  StandardItem standard = StandardItem::None;
  // The defaulted comparison checks all six fields, so a mismatch in any one of them fails the
  // vector comparison.
  bool operator==(const Row&) const = default;
};

// Lets gtest print rows that differ; the enums print as numbers.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.submenu << " | " << static_cast<int>(r.kind) << " | " << r.id << " | " << r.label << " | "
            << r.accelerator << " | " << static_cast<int>(r.standard);
}

TEST_F(AppMenuTest, TheWindowGetsTheFullMenuWithItsBarHidden) {
  using K = MenuItem::Kind;
  // Standard entries have no id, label or accelerator of their own, only their StandardItem. Plain
  // items keep the default None.
  const std::vector<Row> expected{
      {"文件(&F)", K::Item, "add_music_folder", "添加音乐文件夹...", "Ctrl+O"},
      {"文件(&F)", K::Separator, "", "", ""},
      {"文件(&F)", K::Standard, "", "", "", StandardItem::Quit},
      {"Edit", K::Standard, "", "", "", StandardItem::Undo},
      {"Edit", K::Standard, "", "", "", StandardItem::Redo},
      {"Edit", K::Separator, "", "", ""},
      {"Edit", K::Standard, "", "", "", StandardItem::Cut},
      {"Edit", K::Standard, "", "", "", StandardItem::Copy},
      {"Edit", K::Standard, "", "", "", StandardItem::Paste},
      {"Edit", K::Standard, "", "", "", StandardItem::SelectAll},
      {"View", K::Item, "jump_to_playing_track", "Jump to playing track", "CmdOrCtrl+T"},
      {"View", K::Separator, "", "", ""},
      {"View", K::Item, "go_to_library", "Go to library", "CmdOrCtrl+L"},
      {"View", K::Item, "go_to_playlists", "Go to playlists", "CmdOrCtrl+P"},
      {"View", K::Item, "go_to_settings", "Go to settings", "CmdOrCtrl+,"},
      {"View", K::Separator, "", "", ""},
      {"View", K::Item, "reload", "Reload", "CmdOrCtrl+R"},
      {"View", K::Item, "toggle_devtools", "Toggle Developer Tools", "CmdOrCtrl+Alt+I"},
      {"Window", K::Item, "minimize", "Minimize", "CmdOrCtrl+M"},
      {"Help", K::Standard, "", "", "", StandardItem::About},
      {"Help", K::Item, "report_an_issue", "Report an issue", ""},
  };
  std::vector<Row> rows;
  // Every top-level entry must be a submenu, and every child is expected to be enabled.
  for (const auto& submenu : window->menu_) {
    ASSERT_EQ(submenu.kind, K::Submenu);
    for (const auto& item : submenu.children) {
      EXPECT_TRUE(item.enabled);
      rows.push_back({submenu.label, item.kind, item.id, item.label, item.accelerator, item.standard});
    }
  }
  EXPECT_EQ(rows, expected);
  // Default settings leave the bar hidden.
  EXPECT_FALSE(window->menu_bar_visible_);

  // Index 4 is Help, and its first child is the About entry.
  const auto& about = window->menu_[4].children[0].about;
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->version, "1.2.3");
  EXPECT_EQ(about->authors, std::vector<std::string>{"The Sonavel developers"});
  EXPECT_EQ(about->website, "https://sonavel.org");
  EXPECT_EQ(about->website_label, "sonavel.org");
  EXPECT_EQ(about->icon, resources / "icons" / "icon.png");
}

TEST_F(AppMenuTest, AMissingOrBrokenIconLeavesTheMenuWithoutAboutImage) {
  // The empty string stands for a missing icon: the file is removed and not written again.
  // Rebuilding must replace the menu rather than append to it, so there are still five submenus.
  // About stays, but its icon is empty.
  for (const char* content : {"", "not a png"}) {
    std::filesystem::remove(resources / "icons" / "icon.png");
    if (*content) resources.write("icons/icon.png", content);
    app.plugins_.front().on_window_ready(*window);
    ASSERT_EQ(window->menu_.size(), 5u);
    EXPECT_TRUE(window->menu_[4].children[0].about->icon.empty());
    EXPECT_FALSE(window->menu_bar_visible_);
  }
}

TEST_F(AppMenuTest, ItemsSendTheirEventsToThePage) {
  for (const char* id : {"jump_to_playing_track", "go_to_library", "go_to_playlists", "go_to_settings"}) {
    window->activate_menu(id);
  }
  // Unknown and empty ids must send no event.
  window->activate_menu("unknown_id");
  window->activate_menu("");
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"JumpToPlayingTrack", "GoToLibrary", "GoToPlaylists", "GoToSettings"}));
  for (const auto& e : app.events()) EXPECT_TRUE(e.payload.is_null()) << e.name;
  // Navigation events change nothing on the native side.
  EXPECT_TRUE(window->navigations_.empty());
  EXPECT_FALSE(window->visible_);
}

TEST_F(AppMenuTest, WindowActions) {
  window->activate_menu("reload");
  // Reload navigates to the window's current URL again.
  EXPECT_EQ(window->navigations_, std::vector<std::string>{"app://localhost/index.html#/library"});

  window->activate_menu("toggle_devtools");
  EXPECT_TRUE(window->devtools_);
  // A second toggle turns the tools off again.
  window->activate_menu("toggle_devtools");
  EXPECT_FALSE(window->devtools_);

  window->activate_menu("minimize");
  EXPECT_TRUE(window->minimized_);

  // Opens the identity's website and sends the page nothing.
  window->activate_menu("report_an_issue");
  EXPECT_EQ(app.opened_urls_, std::vector<std::string>{"https://sonavel.org"});
  EXPECT_TRUE(app.events().empty());
}

TEST_F(AppMenuTest, AddMusicFolderSendsTheChosenFolderOnce) {
  const std::filesystem::path non_utf8 = std::string("/music/caf\xE9");
  // One answer is taken per dialog: a cancel, a Unicode folder and a non-UTF-8 folder.
  app.open_answers_ = {{}, {"/music/Ünïcødé 音乐"}, {non_utf8}};
  for (int i = 0; i < 3; ++i) window->activate_menu("add_music_folder");

  ASSERT_EQ(app.file_dialogs_.size(), 3u);
  // The dialog asks for a single folder, with no title, start folder or filters.
  EXPECT_TRUE(app.file_dialogs_[0].folders);
  EXPECT_FALSE(app.file_dialogs_[0].multiple);
  EXPECT_TRUE(app.file_dialogs_[0].title.empty());
  EXPECT_FALSE(app.file_dialogs_[0].directory.has_value());
  EXPECT_TRUE(app.file_dialogs_[0].filters.empty());

  // The cancelled first dialog sends nothing.
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "AddLibraryFolders");
  EXPECT_EQ(events[0].payload, shell::Json::array({"/music/Ünïcødé 音乐"}));
  // The non-UTF-8 byte becomes a replacement character and the rest of the path is kept.
  EXPECT_EQ(events[1].payload, shell::Json::array({"/music/caf\uFFFD"}));
}

TEST_F(AppMenuTest, ShowAndHideChangeTheBarAndStoreTheChoice) {
  // show changes the bar, the settings in memory and the saved file.
  EXPECT_EQ(app.invoke("app-menu", "show"), shell::InvokeResult(nullptr));
  EXPECT_TRUE(window->menu_bar_visible_);
  EXPECT_TRUE(manager->read_config().menu_bar_visible);
  EXPECT_NE(testing::read_file(config_dir / "config.toml").find("menu_bar_visible = true"), std::string::npos);

  // A restart reads the stored choice: the bar shows once the page asks for the window.
  {
    auto stored = config_from_toml(testing::read_file(config_dir / "config.toml"));
    ASSERT_TRUE(stored.has_value());
    FakeApp restarted;
    restarted.manage(std::make_shared<ConfigManager>(config_dir / "config.toml", *stored));
    ASSERT_TRUE(restarted.add_plugin(plugins::app_menu_plugin()).has_value());
    shell::WindowOptions options;
    options.label = "main";
    options.visible = false;
    auto* w = static_cast<FakeWindow*>(*restarted.create_window(options));
    restarted.plugins_.front().on_window_ready(*w);
    EXPECT_FALSE(w->menu_bar_visible_);
    EXPECT_EQ(restarted.invoke("app-menu", "show_window"), shell::InvokeResult(nullptr));
    EXPECT_TRUE(w->visible_);
    EXPECT_TRUE(w->menu_bar_visible_);
  }

  // Hide stores false even when the bar is already hidden.
  EXPECT_EQ(app.invoke("app-menu", "hide"), shell::InvokeResult(nullptr));
  // A second hide on a hidden bar still succeeds and still saves false.
  EXPECT_EQ(app.invoke("app-menu", "hide"), shell::InvokeResult(nullptr));
  EXPECT_FALSE(window->menu_bar_visible_);
  EXPECT_NE(testing::read_file(config_dir / "config.toml").find("menu_bar_visible = false"), std::string::npos);
}

TEST_F(AppMenuTest, ShowWindowWithAFreshConfigurationKeepsTheBarHidden) {
  window->menu_bar_visible_ = true;
  // With default settings, show_window hides a bar that was visible. Nothing is written because
  // the stored flag already matches.
  EXPECT_EQ(app.invoke("app-menu", "show_window"), shell::InvokeResult(nullptr));
  EXPECT_TRUE(window->visible_);
  EXPECT_FALSE(window->menu_bar_visible_);
  EXPECT_FALSE(std::filesystem::exists(config_dir / "config.toml"));  // nothing stored
}

TEST_F(AppMenuTest, CommandErrors) {
  // A calling window that does not exist.
  auto answer = app.invoke("app-menu", "show", shell::Json::object(), "other");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is_string());
  EXPECT_FALSE(manager->read_config().menu_bar_visible);

  // A configuration file that cannot be written: the bar stays changed, the error is its text.
  auto unwritable = std::make_shared<ConfigManager>(config_dir / "missing-parent-is-a-file" / "config.toml", Config{});
  // Written after the manager is built: a regular file stands where the config folder should be,
  // so saving fails.
  config_dir.write("missing-parent-is-a-file", "a file where a folder should be");
  FakeApp other;
  other.manage(unwritable);
  ASSERT_TRUE(other.add_plugin(plugins::app_menu_plugin()).has_value());
  shell::WindowOptions options;
  options.label = "main";
  auto* w = static_cast<FakeWindow*>(*other.create_window(options));
  w->menu_bar_visible_ = false;
  answer = other.invoke("app-menu", "show");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is_string());
  // The bar is switched before the save fails, so it stays shown.
  EXPECT_TRUE(w->menu_bar_visible_);

  // Unknown commands are left to the shell.
  EXPECT_FALSE(app.invoke("app-menu", "toggle").has_value());
}

}  // namespace
}  // namespace sonavel
