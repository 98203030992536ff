#pragma once
// Plugin "database": opens the library in the background at start-up and answers
// the page's library commands (tracks, artists, albums, playlists, edits, reset,
// export and scan). Every command takes the library lock (`lock_db`) for its work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/database/db_state.hpp"
#include "libs/database/records.hpp"
#include "shell/app.hpp"

namespace sonavel::plugins {

using sonavel::DBState;

// The plugin with the library file "sonavel.db" in `get_storage_dir()`.
shell::Plugin database_plugin();
// The same with the library in `storage_dir` (also the folder a reset removes).
shell::Plugin database_plugin(std::filesystem::path storage_dir);

// Opens, checkpoints and migrates `storage_dir`/sonavel.db, then registers `DBState`;
// on failure hands the error to `handle_fatal_error`, which ends the application.
void open_database(shell::App& app, const std::filesystem::path& storage_dir);

// The path of `track_path` relative to `folder`, as an exported playlist line holds
// it; nullopt when there is none (a relative track path against an absolute folder,
// or a folder with ".." components where the two differ).
std::optional<std::string> relative_track_path(std::string_view track_path, std::string_view folder);

// Writes the exported playlist `tracks` to `file` (one relative path and a line feed
// per track); nothing when `file` is empty (the dialog was cancelled).
void write_playlist_file(const std::optional<std::filesystem::path>& file, const std::vector<Track>& tracks);

}  // namespace sonavel::plugins
