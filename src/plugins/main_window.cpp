/*
 * Builds window "main" from the stored configuration, fixed at 900×550 minimum size and hidden,
 * with its theme taken from the configuration's theme string. setup_main_window is the shell's
 * setup hook: it needs a registered ConfigManager and opens the asset scope to the user's files
 * before the window exists.
 */
#include "plugins/main_window.hpp"

#include "plugins/file_associations.hpp"
#include "shell/log.hpp"

namespace sonavel::plugins {

shell::Theme window_theme(std::string_view theme) {
  if (theme == "dark") return shell::Theme::Dark;
  if (theme == "light") return shell::Theme::Light;
  return shell::Theme::None;
}

shell::WindowOptions main_window_options(const Config& config) {
  shell::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = "Sonavel";
  options.width = options.min_width = 900;
  options.height = options.min_height = 550;
  options.theme = window_theme(config.theme);
  // The page shows the window itself once it is ready, so it is built hidden.
  options.visible = false;
  options.zoom_hotkeys = true;
  return options;
}

std::expected<void, std::string> setup_main_window(shell::App& app) {
  auto manager = app.try_state<ConfigManager>();
  if (!manager) return std::unexpected(std::string("the configuration is not registered"));
  // Every plugin is set up by now; the page may load the user's files from its first load.
  admit_user_files_to_asset_scope(app);
  // A failure to build the window is passed up as the hook's error, and nothing is logged.
  auto window = app.create_window(main_window_options(manager->read_config()));
  if (!window) return std::unexpected(window.error());
  shell::log::info("sonavel", "Main window built");
  return {};
}

}  // namespace sonavel::plugins
