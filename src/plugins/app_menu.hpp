#pragma once
// Plugin "app-menu": the menu bar of window "main" and the page's control of it.
//
// Every window the shell creates gets the menu, with its bar hidden; menu choices
// become events for the page (GoToLibrary, GoToPlaylists, GoToSettings,
// JumpToPlayingTrack, AddLibraryFolders) or window actions.
// Commands (asynchronous): "show" and "hide" change the bar and store
// `menu_bar_visible`; "show_window" shows the window and applies the stored choice.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace sonavel {

// The menu tree of window "main". `icon` is the About box's image; empty: none.
std::vector<shell::MenuItem> app_menu_tree(const shell::AppIdentity& identity, std::filesystem::path icon);

namespace plugins {

shell::Plugin app_menu_plugin();

}  // namespace plugins
}  // namespace sonavel
