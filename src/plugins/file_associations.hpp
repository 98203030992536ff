#pragma once
// Audio files named on the command line (a file manager's "open with"): read into
// tracks and handed to the page, at start-up through the global
// `window.__QUORVEL_INITIAL_QUEUE`, on a later launch through the `PlaybackStart`
// event of the running instance. The library is neither read nor changed.
//
// Messages go to standard output, one line each, beginning "[file_associations] ".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/database/records.hpp"
#include "libs/opened_files.hpp"
#include "shell/app.hpp"

namespace sonavel {

// The tracks of the audio files named in `args` (the first entry, the program's own
// path, is skipped; options beginning with "-" are ignored). Relative names are taken
// against `base_dir` when given, else against the current folder. A "file:" URI of a
// local file (what a desktop launcher passes) names the file at its path.
// nullopt: no argument named an existing entry. Otherwise the tracks in argument
// order (duplicates kept), possibly none: entries without a supported audio extension
// and files that cannot be read are left out, each failure with its own line.
// The files are read in parallel; blocks until all are read.
std::optional<std::vector<Track>> get_tracks_from_args(std::vector<std::string> args,
                                                       const std::filesystem::path& base_dir = {});

// Start-up: reads the files named in `args` (the process's arguments) and returns the
// start-up script that sets `window.__QUORVEL_INITIAL_QUEUE` to their tracks, or to
// null when none named an existing entry. The tracks are recorded in `opened`, so the
// stream server can serve them although they are not in the library.
std::string initial_queue_script(const std::vector<std::string>& args, OpenedFiles& opened);

// A later launch of the program, handed over by the single-instance facility (any
// thread): focuses window "main", reads the files named in `args` (relative names
// against `cwd`, the later launch's folder), records them in the app's `OpenedFiles`
// and sends them to the page as `PlaybackStart`.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// Lets the page load, through the shell's asset protocol, the files the user opened
// with the player and everything in the library folders of the configuration (kept
// current as they change), wherever they lie, but never the storage folder. Call once
// every plugin is set up.
void admit_user_files_to_asset_scope(shell::App& app);

namespace plugins {

// Plugin "file_associations": no commands, only the initial-queue start-up script. Its
// setup adds the start-up files (`opened`, filled by `initial_queue_script`) to the
// app's `OpenedFiles`.
shell::Plugin file_associations_plugin(std::string script, std::shared_ptr<const OpenedFiles> opened = nullptr);

}  // namespace plugins
}  // namespace sonavel
