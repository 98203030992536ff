#pragma once
// Window "main": built hidden by the shell's setup hook once the event loop is ready;
// the page shows it when it is ready ("plugin:app-menu|show_window").
#include <expected>
#include <string>
#include <string_view>

#include "libs/config.hpp"
#include "shell/app.hpp"

namespace sonavel::plugins {

// "dark" and "light" (exact case) name a theme of the window's own; anything else
// leaves the window to follow the desktop.
shell::Theme window_theme(std::string_view theme);

// The settings of window "main" for `config`.
shell::WindowOptions main_window_options(const Config& config);

// The shell's setup hook: builds window "main" from the registered configuration and
// logs "Main window built".
std::expected<void, std::string> setup_main_window(shell::App& app);

}  // namespace sonavel::plugins
