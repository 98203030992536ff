#pragma once
// The shell's plugins that need the toolkit: single instance and window state.
#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/gtk/gtk_app.hpp"

namespace shell::gtk {

// Plugin "single-instance": its setup claims the application's name on the session bus
// (see GtkApp::claim_single_instance).
Plugin single_instance_plugin(SecondInstanceCallback on_second_instance);

// Plugin "window-state": restores each window's saved state (the parts in `flags`, see
// shell/window_state.hpp) when it is created, follows its changes and writes
// `file_name` in the folder named after the application identifier inside the user's
// configuration directory when the application exits.
Plugin window_state_plugin(std::string file_name, std::uint32_t flags);

// The folder the window-state plugin writes to.
std::filesystem::path window_state_dir(const AppContext& context);

}  // namespace shell::gtk
