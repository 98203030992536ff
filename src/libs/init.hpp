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

// Reads <storage dir>/config.toml (defaults on any failure, without a message),
// writes it back at once and returns the manager that owns it. Fails only when the
// file cannot be written.
Result<std::shared_ptr<ConfigManager>> load_config();
Result<std::shared_ptr<ConfigManager>> load_config(const std::filesystem::path& storage_dir);

// The record held by config.toml's bytes, or nothing when they are not a valid file.
std::optional<Config> parse_config_file(std::string_view bytes);

}  // namespace sonavel
