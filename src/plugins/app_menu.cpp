/*
 * Gives every window the application menu and turns menu choices into page events or window
 * actions. It also offers the page commands that show or hide the menu bar and show a window. The
 * plugin's setup hook stores the App pointer in a shared slot that the window-ready hook reads, so
 * a window that is ready before setup gets no menu. build_app_menu checks the About icon, installs
 * the tree from app_menu_tree with a callback into on_menu_event, and hides the bar. The commands
 * do their window work through run_on_main_sync and store the bar choice through the ConfigManager
 * registered as "configManager".
 */
#include "plugins/app_menu.hpp"

#include <array>
#include <fstream>

#include "libs/config.hpp"
#include "libs/error.hpp"
#include "libs/utils.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace {

constexpr std::string_view kTarget = "sonavel::plugins::app_menu";

using shell::MenuItem;
using shell::StandardItem;

// True when `path` holds a PNG image we can read.
bool readable_png(const std::filesystem::path& path) {
  static constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  // A file that cannot be opened or is shorter than eight bytes leaves the stream failed, so read
  // yields false and the icon counts as unreadable.
  if (!in.read(head.data(), head.size())) return false;
  // Each byte is compared as unsigned char because, where char is signed, bytes above 127 would
  // read as negative and never match the table.
  return std::equal(head.begin(), head.end(), kSignature.begin(),
                    [](char c, unsigned char s) { return static_cast<unsigned char>(c) == s; });
}

// Menu choices of window `window` (main thread).
void on_menu_event(shell::App& app, shell::Window& window, const std::string& id) {
  // The ids match those set in app_menu_tree. An id that matches no branch does nothing. The
  // navigation choices become app-wide events with a null payload for the page to act on.
  if (id == "jump_to_playing_track") {
    app.emit("JumpToPlayingTrack", nullptr);
  } else if (id == "go_to_library") {
    app.emit("GoToLibrary", nullptr);
  } else if (id == "go_to_playlists") {
    app.emit("GoToPlaylists", nullptr);
  } else if (id == "go_to_settings") {
    app.emit("GoToSettings", nullptr);
  } else if (id == "reload") {
    // Reload and the developer tools act on the main window, whichever window raised the choice.
    // Without a main window nothing happens.
    shell::Window* main = get_main_window(app);
    if (!main) return;
    const std::string url = main->url();
    if (url.empty()) {
      shell::log::error(kTarget, "webview should havea a URL");
      return;
    }
    // Navigating to the page's current URL reloads it.
    main->navigate(url);
  } else if (id == "toggle_devtools") {
    if (shell::Window* main = get_main_window(app)) main->set_devtools_open(!main->devtools_open());
  } else if (id == "minimize") {
    // Minimize acts on the window the choice came from, not on the main window.
    window.minimize();
  } else if (id == "report_an_issue") {
    // A failure to open the page is only logged; the menu gives no other sign.
    if (auto opened = app.open_url(app.context().identity.homepage_url); !opened) {
      shell::log::error(kTarget, "Could not open the report page: {}", opened.error());
    }
  } else if (id == "add_music_folder") {
    shell::FileDialogOptions options;
    options.folders = true;
    // Runs on the dialog's own thread once the user has chosen.
    app.open_file_dialog(options, [&app](std::vector<std::filesystem::path> chosen) {
      // Cancelling gives an empty list and sends nothing. Otherwise only the first chosen folder
      // is sent, as a one-element JSON array.
      if (chosen.empty()) return;
      app.emit("AddLibraryFolders", shell::Json::array({path_lossy(chosen.front())}));
    });
  }
}

void build_app_menu(shell::App& app, shell::Window& window) {
  const auto icon = app.resource_dir() / "icons" / "icon.png";
  std::filesystem::path about_icon = icon;
  // When the check fails, the icon path is cleared rather than passed on, because app_menu_tree
  // treats an empty path as no About image.
  if (!readable_png(icon)) {
    // The About box goes without its image; the menu itself still works.
    shell::log::error(kTarget, "Failed to load icon from path: {}", path_lossy(icon));
    about_icon.clear();
  }
  // The callback passes on the window that raised the choice (`source`), so one installed tree
  // serves whichever window it lands on.
  window.set_menu(app_menu_tree(app.context().identity, std::move(about_icon)),
                  [&app](shell::Window& source, const std::string& id) { on_menu_event(app, source, id); });
  // Every window starts with its bar hidden; "show" or "show_window" brings it back from the
  // stored choice.
  window.set_menu_bar_visible(false);
}

std::string window_missing(const std::string& label) { return fmt::format("window not found: {}", label); }

// Sets the calling window's menu bar on the main thread; false when the window is gone.
bool set_bar(shell::App& app, const std::string& label, bool visible) {
  // The window lookup and the bar change run inside run_on_main_sync, whose result is the lambda's
  // bool. A label with no window gives false.
  return app.run_on_main_sync([&] {
    shell::Window* window = app.window(label);
    if (!window) return false;
    window->set_menu_bar_visible(visible);
    return true;
  });
}

// Builds the command behind both "show" and "hide"; `visible` is fixed when the command is made.
shell::Command menu_bar_command(bool visible) {
  return {shell::CommandMode::Async, [visible](shell::Invocation& invocation) -> shell::InvokeResult {
            auto manager = invocation.state<ConfigManager>("configManager");
            if (!manager) return std::unexpected(manager.error());
            const std::string& label = invocation.request().window_label;
            // The bar is changed before the choice is saved, so a missing window refuses the call
            // and stores nothing.
            if (!set_bar(invocation.app(), label, visible)) {
              return std::unexpected(to_invoke_error(AppError::shell(window_missing(label))));
            }
            if (auto saved = (*manager)->set_menu_bar_flag(visible); !saved) {
              return std::unexpected(to_invoke_error(saved.error()));
            }
            return nullptr;
          }};
}

// Shows the calling window, then applies the stored bar choice in a second main-thread call. A
// missing window at either step gives the same "window not found" refusal.
shell::InvokeResult show_window(shell::Invocation& invocation) {
  auto manager = invocation.state<ConfigManager>("configManager");
  if (!manager) return std::unexpected(manager.error());
  shell::App& app = invocation.app();
  const std::string& label = invocation.request().window_label;
  const bool shown = app.run_on_main_sync([&] {
    shell::Window* window = app.window(label);
    if (!window) return false;
    window->show();
    return true;
  });
  // The || short-circuits: when the window was not shown, set_bar is never called.
  if (!shown || !set_bar(app, label, (*manager)->read_config().menu_bar_visible)) {
    return std::unexpected(to_invoke_error(AppError::shell(window_missing(label))));
  }
  return nullptr;
}

}  // namespace

// Fills the About box from the application identity and builds five submenus. The custom items'
// ids must match the branches of on_menu_event, or choosing them does nothing.
std::vector<MenuItem> app_menu_tree(const shell::AppIdentity& identity, std::filesystem::path icon) {
  shell::AboutMetadata about;
  about.version = identity.version;
  about.authors = {identity.authors};
  about.website = identity.homepage_url;
  about.website_label = identity.homepage_label;
  about.icon = std::move(icon);

  return {
      MenuItem::submenu("文件(&F)", {MenuItem::item("add_music_folder", "添加音乐文件夹...", "Ctrl+O"),
                                      MenuItem::separator(), MenuItem::standard_item(StandardItem::Quit)}),
      MenuItem::submenu("Edit", {MenuItem::standard_item(StandardItem::Undo),
                                 MenuItem::standard_item(StandardItem::Redo), MenuItem::separator(),
                                 MenuItem::standard_item(StandardItem::Cut),
                                 MenuItem::standard_item(StandardItem::Copy),
                                 MenuItem::standard_item(StandardItem::Paste),
                                 MenuItem::standard_item(StandardItem::SelectAll)}),
      MenuItem::submenu("View", {MenuItem::item("jump_to_playing_track", "Jump to playing track", "CmdOrCtrl+T"),
                                 MenuItem::separator(),
                                 MenuItem::item("go_to_library", "Go to library", "CmdOrCtrl+L"),
                                 MenuItem::item("go_to_playlists", "Go to playlists", "CmdOrCtrl+P"),
                                 MenuItem::item("go_to_settings", "Go to settings", "CmdOrCtrl+,"),
                                 MenuItem::separator(),
                                 MenuItem::item("reload", "Reload", "CmdOrCtrl+R"),
                                 MenuItem::item("toggle_devtools", "Toggle Developer Tools", "CmdOrCtrl+Alt+I")}),
      MenuItem::submenu("Window", {MenuItem::item("minimize", "Minimize", "CmdOrCtrl+M")}),
      MenuItem::submenu("Help", {MenuItem::standard_item(StandardItem::About, std::move(about)),
                                 MenuItem::item("report_an_issue", "Report an issue")}),
  };
}

namespace plugins {

// Registers "show", "hide" and "show_window". The App pointer slot is shared by value between the
// setup and window-ready closures.
shell::Plugin app_menu_plugin() {
  // The window-ready hook needs the application; the setup hook hands it over.
  auto app = std::make_shared<shell::App*>(nullptr);
  shell::Plugin plugin;
  plugin.name = "app-menu";
  plugin.setup = [app](shell::App& a) -> std::expected<void, std::string> {
    *app = &a;
    return {};
  };
  plugin.on_window_ready = [app](shell::Window& window) {
    // Until setup has run the slot is null, and a window that is ready then gets no menu.
    if (*app) build_app_menu(**app, window);
  };
  plugin.commands.emplace("show", menu_bar_command(true));
  plugin.commands.emplace("hide", menu_bar_command(false));
  plugin.commands.emplace("show_window", shell::Command{shell::CommandMode::Async, show_window});
  return plugin;
}

}  // namespace plugins
}  // namespace sonavel
