#include "libs/init.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <utility>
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

// The group database's entry for `group`: its name and members. No value when it has
// none; an error when it cannot be read.
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
};

std::expected<std::optional<GroupEntry>, int> group_entry(gid_t group) {
  for (std::size_t size = 16384; size <= (std::size_t{1} << 24); size *= 2) {
    std::vector<char> buffer(size);
    struct group gr {};
    struct group* entry = nullptr;
    const int err = ::getgrgid_r(group, &gr, buffer.data(), buffer.size(), &entry);
    if (err == ERANGE) continue;
    if (err != 0) return std::unexpected(err);
    if (!entry) return std::nullopt;
    GroupEntry found{gr.gr_name ? gr.gr_name : "", {}};
    for (char** member = gr.gr_mem; member && *member; ++member) found.members.emplace_back(*member);
    return found;
  }
  return std::unexpected(ERANGE);
}

}  // namespace

namespace {

class SystemAccounts final : public AccountDatabase {
 public:
  std::optional<User> user(uid_t uid) const override {
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return User{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid};
  }

  std::expected<std::optional<std::vector<std::string>>, int> group_members(gid_t gid) const override {
    auto entry = group_entry(gid);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    return std::move((*entry)->members);
  }

  void each_user(const std::function<bool(const User&)>& visit) const override {
    ::setpwent();
    while (struct passwd* other = ::getpwent()) {
      if (!visit(User{other->pw_name ? other->pw_name : "", other->pw_uid, other->pw_gid})) break;
    }
    ::endpwent();
  }
};

}  // namespace

const AccountDatabase& system_accounts() {
  static const SystemAccounts accounts;
  return accounts;
}

bool is_private_group(gid_t group, uid_t user) { return is_private_group(group, user, system_accounts()); }

bool is_private_group(gid_t group, uid_t user, const AccountDatabase& accounts) {
  const auto owner = accounts.user(user);
  if (!owner || owner->gid != group) return false;
  // The group's entry: no member but the user. A group without an entry lists no one.
  const auto members = accounts.group_members(group);
  if (!members) return false;
  if (*members && std::ranges::any_of(**members, [&](const std::string& member) { return member != owner->name; })) {
    return false;
  }
  // Groups such as "users" list no one: their members have them as primary group.
  bool shared = false;
  accounts.each_user([&](const AccountDatabase::User& other) {
    shared = other.gid == group && other.uid != user;
    return !shared;
  });
  return !shared;
}

namespace {

namespace fs = std::filesystem;

// What makes a folder someone else's to change: another owner than `user` (and, when
// `root_may_own`, root), a write bit for everyone, or one for a group other than the
// user's own private group, without the sticky bit. Empty when the folder is fine;
// `what` names it in the text.
std::string foreign_folder_reason(const struct stat& st, uid_t user, bool root_may_own, std::string_view what,
                                  PrivateGroupTest private_group) {
  if (st.st_uid != user && !(root_may_own && st.st_uid == 0)) {
    return fmt::format("{} belongs to another user (uid {})", what, st.st_uid);
  }
  const bool sticky = st.st_mode & S_ISVTX;
  if ((st.st_mode & S_IWOTH) && !sticky) {
    return fmt::format("every user may write to {} (mode {:04o})", what, st.st_mode & 07777);
  }
  if ((st.st_mode & S_IWGRP) && !sticky && !private_group(st.st_gid, user)) {
    std::string group = fmt::format("gid {}", st.st_gid);
    if (auto entry = group_entry(st.st_gid); entry && *entry && !(*entry)->name.empty()) {
      group = fmt::format("{} ({})", (*entry)->name, group);
    }
    return fmt::format("the group {} may write to {} (mode {:04o}), and it is not the user's own private group",
                       group, what, st.st_mode & 07777);
  }
  return {};
}

// Where a write into `dir` lands: links at its name followed, also one that leads to
// nothing yet, and links in the folders above resolved.
fs::path where_it_leads(const fs::path& dir) {
  fs::path p = dir;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p : resolved;
}

}  // namespace

Result<void> check_storage_folder(const std::filesystem::path& storage_dir, uid_t user, PrivateGroupTest private_group) {
  // What cannot be looked at, or is no folder, fails on its own when the settings are
  // written.
  const fs::path real = where_it_leads(storage_dir);
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto reason = foreign_folder_reason(st, user, false, "the folder", private_group); !reason.empty()) {
      return std::unexpected(AppError::io_message(std::move(reason)));
    }
  }
  // Whoever may write to the folder that holds the name, or to the one that holds the
  // folder it leads to, could put another folder in its place.
  std::vector<std::pair<dev_t, ino_t>> judged;
  for (const fs::path& parent : {storage_dir.parent_path(), real.parent_path()}) {
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::pair node{st.st_dev, st.st_ino};
    if (std::find(judged.begin(), judged.end(), node) != judged.end()) continue;
    judged.push_back(node);
    if (auto reason = foreign_folder_reason(st, user, true, path_lossy(parent), private_group); !reason.empty()) {
      return std::unexpected(AppError::io_message(std::move(reason)));
    }
  }
  return {};
}

Result<void> make_storage_folder(const std::filesystem::path& storage_dir, uid_t user, PrivateGroupTest private_group) {
  const fs::path real = where_it_leads(storage_dir);
  // The folder is made here, before anything is written into it, and judged as it
  // stands afterwards: one another user made first (the mkdir finds it) is theirs.
  // One that vanishes again was not ours either (ours, in a folder that passed the
  // check, no one else may remove): it is made anew.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (shell::files::create_private_folders(real)) return {};
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 || errno != ENOENT) return check_storage_folder(storage_dir, user, private_group);
  }
  return std::unexpected(AppError::io_message("the folder is removed again each time it is made"));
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
