#pragma once
// Plugin "default-view": opens the start view chosen in the configuration when window
// "main" loads the page without a route, and stores a new choice ("set").
#include "shell/app.hpp"

namespace sonavel::plugins {

shell::Plugin default_view_plugin();

}  // namespace sonavel::plugins
