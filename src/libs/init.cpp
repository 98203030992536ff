#include "libs/init.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/files.hpp"

namespace sonavel {

Result<void> migrate_config_folder() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(AppError::io_message("Could not find config directory"));
  return migrate_config_folder(*dir);
}

Result<void> migrate_config_folder(const std::filesystem::path& config_dir) {
  namespace fs = std::filesystem;
  const fs::path old_dir = config_dir / "./quorvel";
  const fs::path new_dir = config_dir / "./sonavel";
  std::error_code ec;
  const bool old_exists = fs::exists(old_dir, ec);
  const bool new_exists = fs::exists(new_dir, ec);
  if (!old_exists || new_exists) return {};
  fs::rename(old_dir, new_dir, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  std::puts("Renamed config folder from quorvel to sonavel");
  std::fflush(stdout);
  return {};
}

namespace {

namespace fs = std::filesystem;

// What makes a folder someone else's to change: another owner than `user` (and, when
// `root_may_own`, root), or a write bit for everyone without the sticky bit. Empty
// when the folder is fine; `what` names it in the text.
std::string foreign_folder_reason(const struct stat& st, uid_t user, bool root_may_own, std::string_view what) {
  if (st.st_uid != user && !(root_may_own && st.st_uid == 0)) {
    return fmt::format("{} belongs to another user (uid {})", what, st.st_uid);
  }
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    return fmt::format("every user may write to {} (mode {:04o})", what, st.st_mode & 07777);
  }
  return {};
}

}  // namespace

Result<void> check_storage_folder(const std::filesystem::path& storage_dir, uid_t user) {
  // What cannot be looked at, or is no folder, fails on its own when the settings are
  // written.
  struct stat st {};
  if (::stat(storage_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto reason = foreign_folder_reason(st, user, false, "the folder"); !reason.empty()) {
      return std::unexpected(AppError::io_message(std::move(reason)));
    }
  }
  const fs::path parent = storage_dir.parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (auto reason = foreign_folder_reason(st, user, true, path_lossy(parent)); !reason.empty()) {
    return std::unexpected(AppError::io_message(std::move(reason)));
  }
  return {};
}

namespace {

std::expected<Config, std::string> parse_config_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::unexpected("the file is not valid UTF-8");
  return config_from_toml(bytes);
}

// Keeps the one copy of a config.toml that is about to be replaced by the defaults:
// its bytes when they could be read, else the file itself moved aside.
Result<void> keep_backup(const fs::path& path, const fs::path& backup, const shell::files::ReadResult& read) {
  if (read.status == shell::files::ReadResult::Status::Read) return write_text_file(backup, read.bytes);
  // Moved only over a regular file or nothing, as any write of the copy.
  if (auto refused = shell::files::refuse_not_regular(backup)) return std::unexpected(file_write_error(backup, refused));
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return {};
}

}  // namespace

std::optional<Config> parse_config_file(std::string_view bytes) {
  auto config = parse_config_text(bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Result<std::shared_ptr<ConfigManager>> load_config() { return load_config(get_storage_dir()); }

Result<std::shared_ptr<ConfigManager>> load_config(const std::filesystem::path& storage_dir) {
  const auto path = storage_dir / "config.toml";
  const auto backup = storage_dir / "config.toml.bak";
  std::vector<std::string> notes;
  if (const auto removed = shell::files::remove_interrupted_saves(path) + shell::files::remove_interrupted_saves(backup)) {
    notes.push_back(fmt::format("Removed {} temporary file(s) of an interrupted save of {}", removed, path_quoted(path)));
  }

  std::optional<Config> config;
  bool write_back = true;
  using Status = shell::files::ReadResult::Status;
  const auto read = shell::files::read_small_file(path, kMaxConfigFileBytes);
  std::string failure;
  switch (read.status) {
    case Status::Missing:
      break;
    case Status::Read:
      if (auto parsed = parse_config_text(read.bytes)) {
        config = std::move(*parsed);
        // A volume or rate the player cannot use would leave it silent: that key
        // alone takes its default.
        for (const auto& problem : reset_unusable_numbers(*config)) {
          notes.push_back(fmt::format("{}: {}; the default is used", path_quoted(path), problem));
        }
      } else {
        failure = parsed.error();
      }
      break;
    case Status::NotRegular:
      // Whatever stands there (a folder above all) stays untouched; saves made later
      // report their own failure.
      write_back = false;
      notes.push_back(fmt::format("{} is {}, not a configuration file: the default settings are used and it is left as it is",
                                  path_quoted(path), read.reason));
      break;
    case Status::TooLarge:
      failure = read.reason;
      break;
    case Status::Unreadable:
      failure = AppError::io(read.error).display();
      break;
  }
  if (!failure.empty()) {
    if (auto kept = keep_backup(path, backup, read)) {
      notes.push_back(fmt::format("{} could not be read ({}): a copy was kept as {} and the default settings are used",
                                  path_quoted(path), failure, path_quoted(backup)));
    } else {
      // Without a copy the file is not overwritten: it stays for the user to mend.
      write_back = false;
      notes.push_back(fmt::format("{} could not be read ({}) and no copy could be kept ({}): the default settings are "
                                  "used and the file is left as it is",
                                  path_quoted(path), failure, kept.error().display()));
    }
  }
  if (!config) config = default_config();
  if (write_back) {
    if (auto written = write_config_file(path, *config); !written) return std::unexpected(written.error());
  }
  auto manager = std::make_shared<ConfigManager>(path, std::move(*config));
  manager->set_startup_notes(std::move(notes));
  return manager;
}

}  // namespace sonavel
