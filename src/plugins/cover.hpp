#pragma once
// Plugin "cover": `get_cover` answers the cover art of an audio file (a data URL of
// the embedded picture, the path of a cover image in its folder, or null).
#include "shell/app.hpp"

namespace sonavel::plugins {

shell::Plugin cover_plugin();

}  // namespace sonavel::plugins
