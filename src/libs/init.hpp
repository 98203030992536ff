#pragma once
// Start-up steps for the configuration: the one-time folder rename and the load of
// config.toml (read, fall back to the defaults, write back).
#include <filesystem>
#include <memory>

#include "libs/error.hpp"
#include "libs/config.hpp"

namespace sonavel {

// Renames <config dir>/quorvel to <config dir>/sonavel when only the old one exists,
// printing "Renamed config folder from quorvel to sonavel".
Result<void> migrate_config_folder();
Result<void> migrate_config_folder(const std::filesystem::path& config_dir);

// Reads <storage dir>/config.toml (the defaults when it is missing or cannot be read),
// writes it back at once and returns the manager that owns it. A file that cannot be
// read is first kept as config.toml.bak (one copy); something that is not a regular
// file (a folder, a FIFO, a device) is never opened for reading nor replaced. What
// was done is left in the manager's start-up notes for the log. Temporary files of
// interrupted saves are removed. Fails only when the file cannot be written.
Result<std::shared_ptr<ConfigManager>> load_config();
Result<std::shared_ptr<ConfigManager>> load_config(const std::filesystem::path& storage_dir);

// The record held by config.toml's bytes, or nothing when they are not a valid file.
std::optional<Config> parse_config_file(std::string_view bytes);

}  // namespace sonavel
