#pragma once
// Start-up steps for the configuration: the one-time folder rename and the load of
// config.toml (read, fall back to the defaults, write back).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/error.hpp"
#include "libs/config.hpp"

namespace sonavel {

// Renames <config dir>/quorvel to <config dir>/sonavel when only the old one exists,
// printing "Renamed config folder from quorvel to sonavel".
Result<void> migrate_config_folder();
Result<void> migrate_config_folder(const std::filesystem::path& config_dir);

// The user and group entries that `is_private_group` judges by.
class AccountDatabase {
 public:
  struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
  };
  virtual ~AccountDatabase() = default;
  // The entry of `uid`; none when it has none or it cannot be read.
  virtual std::optional<User> user(uid_t uid) const = 0;
  // The members that the entry of `gid` lists; none when it has no entry, the error
  // number when it cannot be read.
  virtual std::expected<std::optional<std::vector<std::string>>, int> group_members(gid_t gid) const = 0;
  // Hands every user entry to `visit` until it returns false.
  virtual void each_user(const std::function<bool(const User&)>& visit) const = 0;
};

// The system's databases, as the C library reads them (files, or whatever the name
// service is set up to ask).
const AccountDatabase& system_accounts();

// Whether `group` is `user`'s own private group: the user's primary group, which lists
// no other member and which no other user has as primary group.
bool is_private_group(gid_t group, uid_t user);
bool is_private_group(gid_t group, uid_t user, const AccountDatabase& accounts);
using PrivateGroupTest = bool (*)(gid_t group, uid_t user);

// Whether `storage_dir` may hold the settings and library of `user`, judged where the
// program writes: the folder a link at its name leads to, that folder's parent and the
// folder that holds the name. The storage folder, when it exists, must be a folder of
// that user; the folders that hold it must belong to that user or to root. None may be
// writable by everyone but when sticky, nor by a group but the user's own private one
// (`private_group`), so that no one else can read or forge what is kept there, or swap
// the storage folder for one of their own. A folder that does not exist yet is fine:
// `make_storage_folder` makes it private. The error says what is wrong, for the user.
Result<void> check_storage_folder(const std::filesystem::path& storage_dir, uid_t user,
                                  PrivateGroupTest private_group = is_private_group);

// Makes the storage folder where a link at its name leads (and its missing ancestors,
// private), then judges what stands there as `check_storage_folder` does: a folder
// someone else made since the check, before the program's own mkdir, is refused like
// one that was there. A folder that cannot be made is left to the first write, which
// says why.
Result<void> make_storage_folder(const std::filesystem::path& storage_dir, uid_t user,
                                 PrivateGroupTest private_group = is_private_group);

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
