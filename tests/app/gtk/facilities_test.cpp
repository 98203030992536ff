// The shell's facilities as the page reaches them, on a display-free application.
#include <gtest/gtest.h>

#include "shell/utf8.hpp"

#include <fstream>
#include <set>

#include "app/context.hpp"
#include "app/grants.hpp"
#include "shell/drop.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/plugins.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Json;
using sonavel::testing::FakeApp;

// Gathers the shell's plugins in one list, so coverage and error tests can walk every command they
// offer.
std::vector<shell::Plugin> all_facilities() {
  auto plugins = shell::gtk::core_facilities();
  for (auto& p : shell::gtk::page_facilities()) plugins.push_back(std::move(p));
  plugins.push_back(shell::gtk::process_facility());
  plugins.push_back(shell::log_plugin({}));
  plugins.push_back(shell::gtk::webview_plugin());
  return plugins;
}

class Facilities : public ::testing::Test {
 protected:
  // The context comes from the embedded store, so facilities see the real grants and identity. A
  // main window is created because window commands look windows up by label.
  Facilities() {
    app_.context_ = sonavel::app::build_context(sonavel::app::asset_store());
    for (auto& p : all_facilities()) {
      if (p.name == "process" || p.name == "log") continue;  // restart replaces the process; log installs a logger
      EXPECT_TRUE(app_.add_plugin(std::move(p)));
    }
    shell::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    app_.create_window(main);
  }
  // Splits the key after "plugin:" as the grants test does and invokes the command directly,
  // without a permission check.
  shell::InvokeResult call(const std::string& key, Json args = Json::object()) {
    auto bar = key.find('|');
    return app_.invoke(key.substr(7, bar - 7), key.substr(bar + 1), std::move(args));
  }
  FakeApp app_;
};

TEST(FacilityCoverage, EveryGrantedShellKeyHasACommand) {
  std::map<std::string, std::set<std::string>> offered;
  for (const auto& p : all_facilities())
    for (const auto& [command, _] : p.commands) offered[p.name].insert(command);
  const auto& own = sonavel::app::own_plugin_commands();
  std::size_t shell_keys = 0;
  // Keys of the application's own plugins are skipped, and each remaining key must name a command
  // that some facility registers; 129 − 27 leaves 102.
  for (const auto& key : sonavel::app::main_window_allowed_keys()) {
    auto bar = key.find('|');
    std::string plugin = key.substr(7, bar - 7), command = key.substr(bar + 1);
    if (own.contains(plugin)) continue;
    ++shell_keys;
    EXPECT_TRUE(offered[plugin].contains(command)) << key;
  }
  EXPECT_EQ(shell_keys, 102u);
}

TEST_F(Facilities, UnsupportedCommandsSaySo) {
  EXPECT_EQ(call("plugin:menu|set_icon"), std::unexpected(Json("plugin:menu|set_icon is not supported")));
  EXPECT_EQ(call("plugin:window|available_monitors"),
            std::unexpected(Json("plugin:window|available_monitors is not supported")));
}

// An error repeats an argument at most as its first 200 characters, whichever
// facility answers: the file status and the file manager's reveal by name, then every
// command of every facility with a huge value under each key they read.
TEST_F(Facilities, ErrorsRepeatNoHugeArgument) {
  // huge is "/" followed by ten million 'h'. An echoed argument is cut to its first 200 characters
  // followed by an ellipsis, so cut is "/", 199 'h' and "…".
  const std::string huge = "/" + std::string(10'000'000, 'h');
  const std::string cut = "/" + std::string(199, 'h') + "\u2026";
  // The error as JSON text, no more of it than a failure needs to show.
  auto error = [this](const std::string& key, Json args) {
    auto r = call(key, std::move(args));
    // Only the first 1000 characters of the JSON text are kept, so a failing comparison does not
    // print megabytes.
    return r ? std::string("no error") : r.error().dump().substr(0, 1000);
  };
  EXPECT_EQ(error("plugin:fs|lstat", {{"path", huge}}), Json("failed to get metadata of path: " + cut + ": forbidden path").dump());
  // Without the leading slash, the first 200 characters are all 'h', and the error is about the
  // path not being absolute rather than forbidden.
  EXPECT_EQ(error("plugin:fs|lstat", {{"path", huge.substr(1)}}),
            Json("failed to get metadata of path: " + std::string(200, 'h') + "\u2026: not an absolute path").dump());
  EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"path", huge}}), Json("path does not exist: " + cut).dump());
  EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"paths", {"/", huge}}}), Json("path does not exist: " + cut).dump());

  const std::string big = "/" + std::string(100'000, 'h');
  Json args = Json::object();
  // Every argument name a facility might read gets the same 100 001-character value, so whichever
  // one a command reads is oversized.
  for (const char* key : {"path", "url", "label", "title", "message", "value", "event", "text", "name", "id", "key",
                          "body", "icon", "defaultPath", "directory", "handler", "target", "accelerator", "kind"})
    args[key] = big;
  args["paths"] = Json::array({big});
  args["options"] = {{"title", big}, {"body", big}, {"message", big}, {"defaultPath", big}, {"okLabel", big}};
  args["items"] = Json::array({{{"text", big}, {"id", big}}});
  // A cut argument shows at most 200 'h' in a row, so finding 201 means some error echoed an
  // argument uncut.
  const std::string whole(201, 'h');
  int failed = 0;
  for (const auto& p : all_facilities()) {
    if (p.name == "process" || p.name == "log") continue;
    for (const auto& [command, _] : p.commands) {
      const std::string key = shell::command_key(p.name, command);
      auto r = call(key, args);
      if (r) continue;
      ++failed;
      EXPECT_EQ(r.error().dump().find(whole), std::string::npos) << key;
    }
  }
  // Requires more than 50 commands to actually fail, so the check runs against many error paths
  // and not just a few.
  EXPECT_GT(failed, 50);
}

TEST_F(Facilities, AppIdentity) {
  EXPECT_EQ(call("plugin:app|version"), Json("1.0.0"));
  EXPECT_TRUE(call("plugin:app|shell_version")->is_string());
  EXPECT_EQ(call("plugin:app|name"), Json("Sonavel"));
  EXPECT_EQ(call("plugin:os|os_type"), Json("linux"));
}

TEST_F(Facilities, WindowThemeAndState) {
  auto* window = app_.fake_window("main");
  // set_theme with a label and value changes the fake window's theme, and theme reads it back as
  // "dark".
  EXPECT_EQ(call("plugin:window|set_theme", {{"label", "main"}, {"value", "dark"}}), Json(nullptr));
  EXPECT_EQ(window->theme_, shell::Theme::Dark);
  EXPECT_EQ(call("plugin:window|theme", {{"label", "main"}}), Json("dark"));
  // A null value clears the theme; an unknown name fails and leaves it as it was.
  EXPECT_EQ(call("plugin:window|set_theme", {{"value", nullptr}}), Json(nullptr));
  EXPECT_EQ(window->theme_, shell::Theme::None);
  EXPECT_FALSE(call("plugin:window|set_theme", {{"value", "purple"}}).has_value());
  EXPECT_EQ(window->theme_, shell::Theme::None);

  window->minimized_ = true;
  window->focused_ = false;
  EXPECT_EQ(call("plugin:window|is_minimized", {{"label", "main"}}), Json(true));
  EXPECT_EQ(call("plugin:window|is_focused", {{"label", "main"}}), Json(false));
  // Called with no label, this still maximizes the main window.
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize"), Json(nullptr));
  EXPECT_TRUE(window->maximized_);
  EXPECT_EQ(call("plugin:window|is_focused", {{"label", "other"}}), std::unexpected(Json("window not found: other")));
}

TEST_F(Facilities, DialogMessageAnswersTheChosenLabel) {
  Json args{{"message", "Remove 2 tracks?"}, {"title", "Remove"}, {"kind", "warning"},
            {"okLabel", "Remove"}, {"cancelLabel", "Cancel"}};
  // Each answer is the index of the chosen button, or -1 when the dialog is closed. With buttons
  // {"Cancel", "Remove"}, 1 gives "Remove", while 0 and -1 both give "Cancel".
  app_.message_answers_ = {1, 0, -1};
  EXPECT_EQ(call("plugin:dialog|message", args), Json("Remove"));
  EXPECT_EQ(call("plugin:dialog|message", args), Json("Cancel"));
  EXPECT_EQ(call("plugin:dialog|message", args), Json("Cancel"));  // closed
  ASSERT_EQ(app_.message_dialogs_.size(), 3u);
  EXPECT_EQ(app_.message_dialogs_[0].buttons, (std::vector<std::string>{"Cancel", "Remove"}));
  EXPECT_EQ(app_.message_dialogs_[0].kind, shell::MessageKind::Warning);
  EXPECT_EQ(app_.message_dialogs_[0].title, "Remove");

  app_.message_answers_ = {-1};
  // With no okLabel, the only button is "OK", and closing the dialog answers null. A call without
  // a message fails.
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Hello"}}), Json(nullptr));
  EXPECT_EQ(app_.message_dialogs_.back().buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(call("plugin:dialog|message", Json::object()).has_value());
}

// A 10 MB text would freeze the window while GTK lays it out: dialogs get 64 KiB at
// most, cut between characters.
TEST_F(Facilities, DialogTextsAreCutToWhatADialogShows) {
  std::string huge;
  while (huge.size() < 10'000'000) huge += "ab\u00e9\u266b";  // 1-, 2- and 3-byte characters
  // The text repeats characters of 1, 2 and 3 bytes, and a cut between characters falls at most 2
  // bytes short of 65536, which the check below allows for.
  const std::size_t cut = 64 * 1024;
  app_.message_answers_ = {0};
  EXPECT_EQ(call("plugin:dialog|message", {{"message", huge}, {"title", huge}}), Json("OK"));
  const auto& shown = app_.message_dialogs_.back();
  for (const std::string* text : {&shown.message, &shown.title}) {
    EXPECT_LE(text->size(), cut);
    EXPECT_GT(text->size(), cut - 4);
    EXPECT_TRUE(shell::is_valid_utf8(*text));
    EXPECT_TRUE(huge.starts_with(*text));
  }
  app_.message_answers_ = {0};
  call("plugin:dialog|message", {{"message", "short"}});
  // A short message is passed through unchanged.
  EXPECT_EQ(app_.message_dialogs_.back().message, "short");
}

TEST_F(Facilities, DialogOpenAnswersPathsOrNull) {
  // Each answer feeds one open call: one path comes back as a string, several as an array, none as
  // null.
  app_.open_answers_ = {{"/music/a"}, {"/music/a", "/music/b"}, {}};
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}, {"multiple", false}, {"title", "Pick"}}), Json("/music/a"));
  EXPECT_TRUE(app_.file_dialogs_.back().folders);
  EXPECT_EQ(app_.file_dialogs_.back().title, "Pick");
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}, {"multiple", true}}),
            (Json::array({"/music/a", "/music/b"})));
  EXPECT_EQ(call("plugin:dialog|open", {{"directory", true}, {"multiple", true}}), Json(nullptr));
}

TEST_F(Facilities, LstatAnswersForDroppedPathsWithoutFollowingLinks) {
  sonavel::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  { std::ofstream(dir.path() / "file.mp3") << "abc"; }
  std::filesystem::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  auto dropped = app_.try_state<shell::DroppedPaths>();
  ASSERT_TRUE(dropped);
  // Only admitted paths may be looked up; "missing" is admitted but absent on disk, so its error
  // carries the system's message.
  dropped->admit("main", {(dir.path() / "folder").string(), (dir.path() / "file.mp3").string(),
                          (dir.path() / "link").string(), (dir.path() / "missing").string()});

  auto stat = [&](const std::filesystem::path& p) { return call("plugin:fs|lstat", {{"path", p.string()}}); };
  auto folder = stat(dir.path() / "folder");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ((*folder)["isDirectory"], true);
  auto file = stat(dir.path() / "file.mp3");
  EXPECT_EQ((*file)["isFile"], true);
  EXPECT_EQ((*file)["size"], 3);
  // lstat does not follow the link: it reports a symlink and not a directory, although its target
  // is a directory.
  auto link = stat(dir.path() / "link");
  EXPECT_EQ((*link)["isDirectory"], false);
  EXPECT_EQ((*link)["isSymlink"], true);

  auto missing = stat(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().get<std::string>().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(call("plugin:fs|lstat", {{"path", "relative/path"}}));

  // A path the user did not drop stays unanswered, even right beside a dropped one.
  std::filesystem::create_directory(dir.path() / "other");
  // A sibling of a dropped path is refused with "forbidden path". So is the dropped folder reached
  // through "..".
  EXPECT_EQ(stat(dir.path() / "other"),
            std::unexpected(Json("failed to get metadata of path: " + (dir.path() / "other").string() + ": forbidden path")));
  EXPECT_FALSE(stat(dir.path() / "folder" / ".."));
}

TEST_F(Facilities, OpenerOpensOnlyItsSchemes) {
  // The allowed schemes are matched with case: http, https, mailto and tel open.
  for (std::string url : {"https://example.org/a?b", "http://127.0.0.1/", "mailto:ann@example.org", "tel:+123"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), Json(nullptr)) << url;
  }
  // Any other scheme, an uppercase HTTPS or a bare path is refused by both opener|open_url and
  // shell|open.
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.org", "ftp://x", "/bin/sh"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), std::unexpected(Json("Not allowed to open url " + url)));
    EXPECT_EQ(call("plugin:shell|open", {{"path", url}}), std::unexpected(Json("Not allowed to open url " + url)));
  }
  // Only the four URLs from the first loop reached the fake opener.
  EXPECT_EQ(app_.opened_urls_.size(), 4u);
  EXPECT_FALSE(call("plugin:opener|reveal_item_in_dir", {{"paths", {"/no/such/file.mp3"}}}));
}

TEST_F(Facilities, NavigationStaysOnThePageOrigin) {
  auto* window = app_.fake_window("main");
  const shell::Plugin* opener = nullptr;
  for (const auto& p : app_.plugins_)
    if (p.name == "opener") opener = &p;
  ASSERT_TRUE(opener && opener->on_navigation);
  // Navigation is allowed within the page's own origin, fragment included, and refused for any
  // other origin or scheme.
  EXPECT_TRUE(opener->on_navigation(*window, "app://localhost/index.html#/library"));
  EXPECT_FALSE(opener->on_navigation(*window, "https://example.org/"));
  EXPECT_FALSE(opener->on_navigation(*window, "file:///etc/passwd"));
}

TEST_F(Facilities, MenusAreBuiltAndClosedAsResources) {
  Json options{{"items",
                {{{"text", "Play next"}, {"id", "next"}},
                 {{"item", "Separator"}},
                 {{"text", "Add to playlist"}, {"items", {{{"text", "Road trip"}, {"id", "p1"}}}}},
                 {{"text", "No playlists"}, {"enabled", false}}}}};
  auto made = call("plugin:menu|new", {{"kind", "Menu"}, {"options", options}});
  ASSERT_TRUE(made) << made.error();
  // menu|new answers a two-element array whose first element is the menu's resource id.
  ASSERT_TRUE(made->is_array() && made->size() == 2u);
  auto rid = (*made)[0];
  auto items = call("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  // Each item comes back as an array whose first element is its resource id, its second its kind,
  // and its third its id.
  EXPECT_EQ((*items)[0][2], "next");
  EXPECT_EQ((*items)[2][1], "Submenu");
  EXPECT_EQ(call("plugin:menu|is_enabled", {{"rid", (*items)[3][0]}, {"kind", "MenuItem"}}), Json(false));

  // A menu containing a "Quit" item fails to build.
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"item", "Quit"}}}}}}}));
  // After resources|close, the id no longer resolves, and the error names the id.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(call("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}),
            std::unexpected(Json(fmt::format("resource id {} is invalid", rid.get<int>()))));
}

TEST_F(Facilities, EventsFromThePageReachEveryPage) {
  // listen answers a numeric id that unlisten takes back. Neither call emits an event, so only the
  // "ping" from emit is recorded.
  auto id = call("plugin:event|listen", {{"event", "PlaybackStart"}});
  ASSERT_TRUE(id && id->is_number());
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "PlaybackStart"}, {"eventId", *id}}), Json(nullptr));
  EXPECT_EQ(call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}), Json(nullptr));
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ping");
  EXPECT_EQ(events[0].payload, (Json{{"n", 1}}));
}

}  // namespace
