#pragma once
// Start-up steps for the configuration: the one-time folder rename and the load of
// config.toml (read, fall back to the defaults, write back).
#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "libs/error.hpp"
#include "libs/config.hpp"

namespace sonavel {

// Renames <config dir>/quorvel to <config dir>/sonavel when only the old one exists,
// printing "Renamed config folder from quorvel to sonavel".
Result<void> migrate_config_folder();
Result<void> migrate_config_folder(const std::filesystem::path& config_dir);

// Whether `storage_dir` may hold the settings and library of `user`: when it exists it
// must be a folder of that user that no other user may write to (a group bit is the
// user's own business, e.g. user-private groups), and the folder that holds it must
// belong to that user or to root and be writable by others only when sticky, so that
// no one else can swap the storage folder for one of their own. A folder that does not
// exist yet is fine: it is made private. The error says what is wrong, for the user.
Result<void> check_storage_folder(const std::filesystem::path& storage_dir, uid_t user);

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
