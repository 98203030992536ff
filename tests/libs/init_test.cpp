/*
 * Tests the start-up steps. These find the user's configuration folder, rename an old-named
 * settings folder to the new name, and judge whether the storage folder or any folder holding it
 * could be changed by other users. They also make the storage folder private and load the settings
 * file. Loading falls back to defaults for unreadable or unusable content, rewrites the file,
 * keeps one backup and records notes, and it must not block on special files or overwrite them.
 * Some cases run as an unprivileged user or need root, and environment variables are swapped per
 * scope so the folder lookup sees each case.
 */
#include "libs/init.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonavel;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;
using sonavel::testing::as_unprivileged_user;
using sonavel::testing::give_to_unprivileged_user;
using sonavel::testing::kUnprivilegedId;

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, since the pointer getenv returns may
  // not stay valid after setenv or unsetenv. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none. name_ is stored as the
  // caller's pointer, so that string must outlive the object; string literals do here.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The exact text of a default configuration. Files rewritten to defaults are compared against it
// byte for byte.
const std::string kDefaultToml = config_to_toml(default_config());

// XDG_CONFIG_HOME is used only when it is set, non-empty and absolute. An unset, empty or relative
// value falls back to HOME plus .config. The storage folder is that folder plus one more folder
// name.
TEST(UserConfigDir, XdgConfigHomeOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* xdg;
    const char* expected;
  } cases[] = {
      {"/custom/config", "/custom/config"},
      {nullptr, "/home/someone/.config"},
      {"", "/home/someone/.config"},
      {"relative/config", "/home/someone/.config"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(user_config_dir(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/custom/config");
  EXPECT_EQ(get_storage_dir(), fs::path("/custom/config/sonavel"));
}

// With neither variable set, the lookup must still return a path, and that path still ends in
// .config.
TEST(UserConfigDir, FallsBackToThePasswordEntryWithoutHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto dir = user_config_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), ".config");
}

// The rename happens only when the old folder exists and the new one does not, and only then is
// one line printed to stdout. With both folders present neither is touched. With neither present,
// no folder is made. All three cases count as success.
TEST(MigrateConfigFolder, RenamesOnlyWhenTheNewFolderIsMissing) {
  TempDir dir;
  dir.write("quorvel/config.toml", "old");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Renamed config folder from quorvel to sonavel\n");
  EXPECT_FALSE(fs::exists(dir / "quorvel"));
  EXPECT_EQ(read_file(dir / "sonavel/config.toml"), "old");

  // Both exist: nothing happens.
  dir.write("quorvel/config.toml", "older");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(dir / "quorvel/config.toml"), "older");
  EXPECT_EQ(read_file(dir / "sonavel/config.toml"), "old");

  // Neither exists: nothing happens.
  TempDir empty;
  ASSERT_TRUE(migrate_config_folder(empty.path()));
  EXPECT_FALSE(fs::exists(empty / "sonavel"));
}

// A link at the new name that leads to a folder counts as the new folder, so nothing is renamed. A
// dangling link does not count, but the rename onto it then fails with a not-a-directory error and
// the old folder stays. A link at the old name is moved as a link, so its target is reached under
// the new name.
TEST(MigrateConfigFolder, LinksAreFollowed) {
  // "sonavel" as a link to a folder counts as present; a link to nowhere does not,
  // and a folder cannot be renamed over it.
  TempDir dir;
  dir.write("quorvel/config.toml", "old");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "sonavel");
  ASSERT_TRUE(migrate_config_folder(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "quorvel"));

  fs::remove(dir / "sonavel");
  fs::create_symlink(dir / "nowhere", dir / "sonavel");
  auto failed = migrate_config_folder(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "quorvel/config.toml"), "old");

  // "quorvel" as a link to a folder is renamed too (the link itself moves).
  TempDir other;
  other.write("real/config.toml", "linked");
  fs::create_directory_symlink(other / "real", other / "quorvel");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(migrate_config_folder(other.path()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(other / "sonavel/config.toml"), "linked");
}

// The holding folder is made read-only and handed to an unprivileged user, so the rename, run as
// that user, is refused. The result is the system's permission message, and the old folder stays
// where it was.
TEST(MigrateConfigFolder, FailedRenameIsAnIoError) {
  TempDir dir;
  dir.write("cfg/quorvel/config.toml", "old");
  fs::permissions(dir / "cfg", fs::perms::owner_read | fs::perms::owner_exec);
  give_to_unprivileged_user(dir.path());
  const auto answer = as_unprivileged_user([&] {
    auto result = migrate_config_folder(dir / "cfg");
    return result ? std::string("renamed") : result.error().display();
  });
  // Write permission is given back before any assertion, so the temporary folder can be removed
  // even when a check fails.
  fs::permissions(dir / "cfg", fs::perms::owner_all);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(dir / "cfg/quorvel/config.toml"));
}

// The storage folder and the folder that holds it, as they stand on disk, for the
// program's user or for someone else.
TEST(CheckStorageFolder, RefusesFoldersOtherUsersCouldChange) {
  // Each row builds a holding folder and a storage folder with the given modes. Write access for
  // every user is refused on either folder unless that folder has the sticky bit. A storage folder
  // owned by another uid is refused. The private-group stub always answers yes, so group bits
  // never cause a failure here. Asking for me+1 makes the folders belong to someone else without
  // changing any owner.
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    int parent_mode;
    int storage_mode;  // -1: no storage folder yet; -2: a link to a folder of mode 0777
    bool someone_else;  // checked for another user than the folders' owner
    std::string error;  // empty: usable; {parent} stands for the holding folder
  } cases[] = {
      {"a first start", 0700, -1, false, ""},
      {"a private folder", 0755, 0700, false, ""},
      {"a group bit from a user-private umask", 0775, 0770, false, ""},
      {"readable by everyone", 0755, 0755, false, ""},
      {"sticky and writable by everyone", 0700, 01777, false, ""},
      {"writable by everyone", 0700, 0777, false, "every user may write to the folder (mode 0777)"},
      {"a link to a folder everyone may write", 0700, -2, false, "every user may write to the folder (mode 0777)"},
      {"another user's folder", 0755, 0700, true, fmt::format("the folder belongs to another user (uid {})", me)},
      {"held by a folder everyone may write", 0777, 0700, false,
       "every user may write to {parent} (mode 0777)"},
      {"to be made in a folder everyone may write", 0777, -1, false,
       "every user may write to {parent} (mode 0777)"},
      {"held by a sticky folder everyone may write", 01777, 0700, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path parent = dir / "config", storage = parent / "sonavel";
    fs::create_directories(parent);
    // Mode -2 puts a link at the storage name that leads to a 0777 folder. It is refused just like
    // a real 0777 folder, so the target of the link is what gets judged.
    if (c.storage_mode == -2) {
      fs::create_directories(dir / "elsewhere");
      fs::permissions(dir / "elsewhere", fs::perms(0777));
      fs::create_directory_symlink(dir / "elsewhere", storage);
    } else if (c.storage_mode >= 0) {
      fs::create_directories(storage);
      fs::permissions(storage, fs::perms(c.storage_mode));
    }
    fs::permissions(parent, fs::perms(c.parent_mode));
    auto checked = check_storage_folder(storage, c.someone_else ? me + 1 : me, [](gid_t, uid_t) { return true; });
    std::string expected = c.error;
    // Only the first {parent} is replaced; 8 is the length of that placeholder.
    if (auto at = expected.find("{parent}"); at != std::string::npos) expected.replace(at, 8, parent.string());
    if (expected.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), expected);
    }
  }
}

// A holding folder of another user (not root) lets that user swap the storage folder.
TEST(CheckStorageFolder, RefusesAHoldingFolderOfAnotherUser) {
  TempDir dir;
  const fs::path parent = dir / "config";
  fs::create_directories(parent / "sonavel");
  // As root the holding folder goes to someone else; otherwise it is checked for
  // someone else (the storage folder, missing, cannot stand in the way).
  uid_t user = ::geteuid();
  // As root, the holding folder is given to an unprivileged user. Otherwise the check runs for
  // uid+1, and the storage folder is removed first, so its own owner check cannot fail before the
  // holding folder is judged. Either way the expected message names the holding folder's real
  // owner, read with stat.
  if (user == 0) {
    ASSERT_EQ(::chown(parent.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  } else {
    fs::remove(parent / "sonavel");
    ++user;
  }
  struct stat st {};
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  auto checked = check_storage_folder(parent / "sonavel", user);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            fmt::format("{} belongs to another user (uid {})", parent.string(), st.st_uid));
  // Root's folders may hold the storage folder of anyone.
  if (user == 0) {
    ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
    EXPECT_TRUE(check_storage_folder(parent / "sonavel", user));
  }
}

// Replaces "{name}" in `text` with `path`.
std::string with_path(std::string text, std::string_view name, const fs::path& path) {
  // Only the first occurrence is replaced. Text without the placeholder comes back unchanged.
  if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), path.string());
  return text;
}

// Where the program writes is judged, not only the name: a link at the storage
// folder's name leads to the folder that holds the settings, and whoever may write to
// the folder that holds that one could swap it.
TEST(CheckStorageFolder, JudgedWhereALinkAtItsNameLeads) {
  // Each row lays out folders under one temporary root. Either the storage name is a link,
  // absolute or relative, or the configuration folder holding it is itself a link. The folder
  // holding the real target is judged. A folder that every user may write, without the sticky bit,
  // is refused. A link to nothing yet is judged by the folder its target would be made in.
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    const char* config;     // the configuration folder, below the temporary one
    const char* target;     // where the link at config/sonavel leads; nullptr: no link
    const char* real;       // a folder that exists (mode 0700), or nullptr
    const char* open;       // a folder made writable by everyone, or nullptr
    mode_t open_mode;
    std::string error;      // empty: usable; {open} stands for that folder
  } cases[] = {
      {"a link into a folder everyone may write", "config", "shared/sonavel", "shared/sonavel", "shared", 0777,
       "every user may write to {open} (mode 0777)"},
      {"a link to nothing yet in a folder everyone may write", "config", "shared/sonavel", nullptr, "shared", 0777,
       "every user may write to {open} (mode 0777)"},
      {"a link into a sticky folder everyone may write", "config", "shared/sonavel", "shared/sonavel", "shared", 01777,
       ""},
      {"a link to a folder of the user's own", "config", "dotfiles/sonavel", "dotfiles/sonavel", nullptr, 0, ""},
      {"a relative link to a folder of the user's own", "config", "../dotfiles/sonavel", "dotfiles/sonavel", nullptr, 0,
       ""},
      {"a configuration folder linked into dotfiles", "home/.config", nullptr, "dotfiles/config/sonavel", nullptr, 0,
       ""},
      {"a configuration folder linked into a folder everyone may write", "home/.config", nullptr,
       "shared/config/sonavel", "shared/config", 0777, "every user may write to {open} (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.real) {
      fs::create_directories(dir / c.real);
      fs::permissions(dir / c.real, fs::perms(0700));
    }
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "shared");
    fs::path shown;
    // In the home/.config rows, the configuration folder is itself a link to the parent of the
    // real folder. The expected message names the path through the link, not the resolved one. In
    // the other rows it names the open folder's real path.
    if (std::string_view(c.config) == "home/.config") {
      // ~/.config itself is the link, into the folder that holds the real one.
      fs::create_directory_symlink(dir / fs::path(c.real).parent_path(), dir / c.config);
      shown = dir / c.config;
    } else {
      fs::create_directories(dir / c.config);
      // A target that starts with a dot is stored as a relative link, which resolves from the
      // link's own folder. For example, ../dotfiles/sonavel placed in config/ reaches
      // dotfiles/sonavel.
      fs::create_directory_symlink(c.target[0] == '.' ? fs::path(c.target) : dir / c.target, dir / c.config / "sonavel");
      if (c.open) shown = dir / c.open;
    }
    if (c.open) fs::permissions(dir / c.open, fs::perms(c.open_mode));
    auto checked = check_storage_folder(dir / c.config / "sonavel", me, [](gid_t, uid_t) { return true; });
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), with_path(c.error, "{open}", shown));
    }
  }
  // A link to another user's folder.
  if (me == 0) {
    TempDir dir;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "theirs/sonavel");
    ASSERT_EQ(::chown((dir / "theirs/sonavel").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
    fs::create_directory_symlink(dir / "theirs/sonavel", dir / "config/sonavel");
    auto checked = check_storage_folder(dir / "config/sonavel", me);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), fmt::format("the folder belongs to another user (uid {})", kUnprivilegedId));
  }
}

// A group-write bit lets the group's other members change the folder: it is only
// fine for the user's own private group.
TEST(CheckStorageFolder, AGroupBitOnlyForTheUsersPrivateGroup) {
  // A static flag lets a lambda with no captures give a different private-group answer for each
  // row. The check passes it only a gid and a uid. Rows show that a group-write bit on either
  // folder is refused for a shared group. A group-read-only 0750 passes, and so does a sticky
  // holding folder with group write.
  static bool private_answer = false;
  const auto private_group = [](gid_t, uid_t) { return private_answer; };
  struct Case {
    int parent_mode;
    int storage_mode;
    bool is_private;
    const char* error;  // {what}: the folder named; empty: usable
  } cases[] = {
      {0700, 0770, true, ""},
      {0775, 0770, true, ""},
      {0700, 0770, false, "the folder"},
      {0770, 0700, false, "{parent}"},
      {0750, 0750, false, ""},
      {01770, 0700, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} holds {:o}, {}", c.parent_mode, c.storage_mode, c.is_private ? "private" : "shared"));
    TempDir dir;
    const fs::path parent = dir / "config", storage = parent / "sonavel";
    fs::create_directories(storage);
    fs::permissions(storage, fs::perms(c.storage_mode));
    fs::permissions(parent, fs::perms(c.parent_mode));
    private_answer = c.is_private;
    auto checked = check_storage_folder(storage, ::geteuid(), private_group);
    if (!*c.error) {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    struct stat st {};
    ASSERT_EQ(::stat(storage.c_str(), &st), 0);
    const struct group* gr = ::getgrgid(st.st_gid);
    // The group appears by name and gid when the group database knows it, otherwise by gid alone.
    const std::string group = gr ? fmt::format("{} (gid {})", gr->gr_name, st.st_gid) : fmt::format("gid {}", st.st_gid);
    const std::string what = std::string_view(c.error) == "{parent}" ? parent.string() : c.error;
    // The message uses the mode of the folder it names, printed as four octal digits; for example,
    // parent mode 0770 prints as 0770.
    const int mode = std::string_view(c.error) == "{parent}" ? c.parent_mode : c.storage_mode;
    EXPECT_EQ(checked.error().display(),
              fmt::format("the group {} may write to {} (mode {:04o}), and it is not the user's own private group", group,
                          what, mode));
  }
}

// A gid other than the user's primary one, or a uid other than the user's, is not private. The
// root-group case is asserted only when the system shows group 0 alone: the test runs as root with
// primary group 0, the group lists no members, and no other account has gid 0 as its primary
// group.
TEST(IsPrivateGroup, OnlyTheUsersPrimaryGroupWithNoOneElse) {
  const uid_t me = ::geteuid();
  const struct passwd* pw = ::getpwuid(me);
  ASSERT_NE(pw, nullptr);
  const gid_t primary = pw->pw_gid;
  EXPECT_FALSE(is_private_group(primary + 1, me));
  EXPECT_FALSE(is_private_group(primary, me + 100000));
  // Root's group, in a container that gives it no company.
  const struct group* gr = ::getgrgid(0);
  bool alone = me == 0 && primary == 0 && gr && !gr->gr_mem[0];
  ::setpwent();
  while (const struct passwd* other = ::getpwent()) alone = alone && (other->pw_gid != 0 || other->pw_uid == 0);
  ::endpwent();
  if (alone) {
    EXPECT_TRUE(is_private_group(0, 0));
  }
}

// The rules themselves over given entries: only a group that is the user's primary
// group, lists no one else and is no one else's primary group is private.
TEST(IsPrivateGroup, OverGivenEntries) {
  // A fake account database. user finds an entry by uid. group_members returns the set error code,
  // no value for a group without an entry, or the member list. each_user stops as soon as the
  // visitor returns false.
  struct Accounts final : AccountDatabase {
    std::vector<User> users;
    std::map<gid_t, std::vector<std::string>> groups;
    int group_error = 0;
    std::optional<User> user(uid_t uid) const override {
      for (const auto& u : users)
        if (u.uid == uid) return u;
      return std::nullopt;
    }
    std::expected<std::optional<std::vector<std::string>>, int> group_members(gid_t gid) const override {
      if (group_error) return std::unexpected(group_error);
      auto it = groups.find(gid);
      if (it == groups.end()) return std::nullopt;
      return it->second;
    }
    void each_user(const std::function<bool(const User&)>& visit) const override {
      for (const auto& u : users)
        if (!visit(u)) return;
    }
  };
  // Beyond the rule above, the rows pin down several edge cases. A group with no entry of its own
  // is private. A second entry with the same uid does not spoil it. A user missing from the
  // database makes the group not private. A group database that cannot be read also gives not
  // private.
  const AccountDatabase::User me{"me", 1000, 1000};
  struct Case {
    const char* what;
    std::vector<AccountDatabase::User> users;
    std::map<gid_t, std::vector<std::string>> groups;
    int group_error;
    gid_t group;
    bool private_group;
  } cases[] = {
      {"a group of one's own", {me, {"other", 1001, 1001}}, {{1000, {}}, {1001, {}}}, 0, 1000, true},
      {"listing only the user", {me}, {{1000, {"me"}}}, 0, 1000, true},
      {"with no entry of its own", {me}, {}, 0, 1000, true},
      {"another entry for the same user", {me, {"me-alias", 1000, 1000}}, {{1000, {}}}, 0, 1000, true},
      {"listing another member", {me, {"other", 1001, 1001}}, {{1000, {"other"}}}, 0, 1000, false},
      {"listing the user and another", {me}, {{1000, {"me", "other"}}}, 0, 1000, false},
      {"another user's primary group too", {me, {"other", 1001, 1000}}, {{1000, {}}}, 0, 1000, false},
      {"shared and listing no one, like \"users\"", {{"me", 1000, 100}, {"other", 1001, 100}}, {{100, {}}}, 0, 100, false},
      {"not the user's primary group", {me}, {{1001, {}}}, 0, 1001, false},
      {"a user without an entry", {{"other", 1001, 1000}}, {{1000, {}}}, 0, 1000, false},
      {"a group database that cannot be read", {me}, {{1000, {}}}, EIO, 1000, false},
  };
  for (const auto& c : cases) {
    Accounts accounts;
    accounts.users = c.users;
    accounts.groups = c.groups;
    accounts.group_error = c.group_error;
    EXPECT_EQ(is_private_group(c.group, 1000, accounts), c.private_group) << c.what;
  }
}

// The check passes for a path whose folders do not exist yet. The make step then creates the
// storage folder and its missing ancestors, each with mode 0700.
TEST(MakeStorageFolder, MakesItPrivateWhereALinkLeads) {
  TempDir dir;
  // A first start: the folder and its missing ancestors, private.
  const fs::path storage = dir / "home/.config/sonavel";
  ASSERT_TRUE(check_storage_folder(storage, ::geteuid()));
  ASSERT_TRUE(make_storage_folder(storage, ::geteuid()));
  EXPECT_EQ(fs::status(storage).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "home/.config").permissions(), fs::perms(0700));
  // A link to a folder of the user's that does not exist yet: that folder is made.
  fs::create_directories(dir / "dotfiles");
  // The link points at a folder that does not exist yet. Making the storage folder creates that
  // target with mode 0700 and leaves the link in place.
  fs::create_directory_symlink(dir / "dotfiles/sonavel", dir / "home/.config/linked");
  ASSERT_TRUE(make_storage_folder(dir / "home/.config/linked", ::geteuid()));
  EXPECT_TRUE(fs::is_symlink(dir / "home/.config/linked"));
  EXPECT_EQ(fs::status(dir / "dotfiles/sonavel").permissions(), fs::perms(0700));
}

// In a shared sticky folder another user can make the folder between the check and
// the program's own mkdir: what the mkdir finds is judged, not used.
TEST(MakeStorageFolder, AFolderAnotherUserMadeSinceTheCheckIsRefused) {
  // Root is needed to act as another user. The shared folder is sticky and open to all, so the
  // other user can create the storage folder after the check has passed; umask 0 gives that folder
  // mode 0777. The make step must then refuse it by its owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder is made by another user";
  TempDir dir;
  const fs::path shared = dir / "shared", storage = shared / "sonavel";
  fs::create_directories(shared);
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(shared, fs::perms(01777));
  ASSERT_TRUE(check_storage_folder(storage, 0));
  const auto made = as_unprivileged_user([&] {
    ::umask(0);
    return ::mkdir(storage.c_str(), 0777) == 0 ? std::string("made") : std::string(std::strerror(errno));
  });
  // value_or with the error string puts the child's failure reason into the assertion message.
  ASSERT_EQ(made.value_or(made.error()), "made");
  auto usable = make_storage_folder(storage, 0);
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().display(), fmt::format("the folder belongs to another user (uid {})", kUnprivilegedId));
  // The refused folder stays empty, so nothing was written into it.
  EXPECT_TRUE(fs::is_empty(storage));
}

// A missing storage folder, even several levels deep, is created, along with a config file holding
// exactly the default text.
TEST(LoadConfig, MissingFolderIsCreatedWithTheDefaultFile) {
  TempDir dir;
  auto manager = load_config(dir / "deep" / "sonavel");
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->read_config(), default_config());
  EXPECT_EQ((*manager)->path(), dir / "deep" / "sonavel" / "config.toml");
  EXPECT_EQ(read_file(dir / "deep" / "sonavel" / "config.toml"), kDefaultToml);
}

// A row the parser refuses gives the full defaults. A row it reads must keep the language. A whole
// number for a float and a leading byte-order mark before keys are accepted. The nesting rows send
// 100000 opening brackets, which must end in defaults. Either way the file is rewritten as the
// TOML of the resulting config, with no leading byte-order mark.
TEST(LoadConfig, BadFilesGiveTheDefaultsAndAreRewritten) {
  struct Case {
    const char* name;
    std::string bytes;
    bool defaults;  // false: the file is read
  } cases[] = {
      {"empty", "", true},
      {"bom only", "\xEF\xBB\xBF", true},
      {"bom then keys", "\xEF\xBB\xBFlanguage = \"fr\"\n", false},
      {"binary garbage", std::string("\x00\x01\xFF\xFE\x80garbage", 12), true},
      {"invalid utf-8 in a string", "language = \"\xFF\"\n", true},
      {"string for a float", "language = \"fr\"\naudio_volume = \"loud\"\n", true},
      {"enum in the wrong case", "language = \"fr\"\naudio_repeat = \"all\"\n", true},
      {"integer beyond 64 bits", "language = \"fr\"\naudio_volume = 99999999999999999999\n", true},
      {"huge float", "language = \"fr\"\naudio_volume = 1e999\n", true},
      {"whole number for a float", "language = \"fr\"\naudio_volume = 1\n", false},
      {"duplicate key", "language = \"fr\"\nlanguage = \"de\"\n", true},
      {"array of mixed types", "library_folders = [\"/a\", 1]\n", true},
      {"table for a text", "[language]\nx = 1\n", true},
      {"date for a bool", "audio_muted = 1979-05-27\n", true},
      {"unknown key only", "colour = \"red\"\n", true},
      {"truncated string", "language = \"fr", true},
      {"not toml", "{\"language\": \"fr\"}", true},
      {"deeply nested arrays", "library_folders = " + std::string(100000, '['), true},
      {"deeply nested tables", "language = " + std::string(100000, '{'), true},
      {"nested array for folders", "library_folders = [[\"/a\"]]\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("config.toml", c.bytes);
    auto manager = load_config(dir.path());
    ASSERT_TRUE(manager);
    const Config config = (*manager)->read_config();
    if (c.defaults) {
      EXPECT_EQ(config, default_config());
    } else {
      EXPECT_EQ(config.language, "fr");
    }
    const std::string rewritten = read_file(dir / "config.toml");
    EXPECT_EQ(rewritten, config_to_toml(config));
    EXPECT_FALSE(rewritten.starts_with("\xEF\xBB\xBF"));
  }
}

// Every prefix of a complete file, including its leading byte-order mark, goes through the parser;
// at least one must succeed, and the whole file must read back equal. Then each byte in turn is
// replaced by each of eight bytes. Whatever still parses must survive a write and reread with the
// same language.
TEST(LoadConfig, TruncatedAndCorruptedRealFilesNeverCrash) {
  Config full;
  full.language = "fr";
  full.ui_accent_color = "#00ff00";
  full.audio_volume = 0.42f;
  full.library_folders = {"/home/u/Music", "/mnt/it's \"here\"", "/caf\xC3\xA9"};
  full.audio_repeat = Repeat::All;
  const std::string text = "\xEF\xBB\xBF" + config_to_toml(full);

  std::size_t parsed = 0;
  // The loop runs up to n == size, so both the empty prefix and the whole file are included.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto config = parse_config_file(std::string_view(text).substr(0, n));
    if (config) ++parsed;
  }
  EXPECT_GT(parsed, 0u);
  EXPECT_EQ(parse_config_file(text), full);

  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char replacement : {'\0', '\xFF', '"', '[', '=', '\n', '#', '\x80'}) {
      std::string corrupt = text;
      corrupt[i] = replacement;
      auto config = parse_config_file(corrupt);
      if (config) {
        // Whatever was read writes back as a file that reads the same.
        EXPECT_EQ(parse_config_file(config_to_toml(*config)).value_or(Config{}).language, config->language);
      }
    }
  }

  // Through the real start-up load: a cut file falls back and is rewritten.
  TempDir dir;
  // A file cut in half must still load, and it leaves behind a config file that parses.
  dir.write("config.toml", text.substr(0, text.size() / 2));
  auto manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(parse_config_file(read_file(dir / "config.toml")));
}

// Notes of a load, joined for messages.
std::string notes_of(ConfigManager& manager) {
  // Each note from take_startup_notes is followed by a newline, so a load with no notes gives an
  // empty string.
  std::string out;
  for (const auto& note : manager.take_startup_notes()) out += note + "\n";
  return out;
}

// Each row adds one numeric line to a file that also sets the language and muted. Only a value
// outside its range, or one that is not finite, takes its default (1.0 for both keys). Each such
// value adds one note: the quoted path, the key's rule, the value as read, and the words the
// default is used. The bounds are inclusive: 0 and 1 for volume, 0.5 and 5 for rate.
TEST(LoadConfig, NumbersThePlayerCannotUseTakeTheirDefaultsAlone) {
  struct Case {
    const char* line;
    float volume;
    std::optional<float> rate;
    const char* note;  // empty: the value is kept
  } cases[] = {
      {"audio_volume = inf", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not inf"},
      {"audio_volume = -inf", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not -inf"},
      {"audio_volume = nan", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not nan"},
      // As an older build wrote a negative NaN (the TOML reader drops its sign).
      {"audio_volume = -nan", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not nan"},
      {"audio_volume = -5.0", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not -5.0"},
      {"audio_volume = 1.5", 1.0f, 1.0f, "`audio_volume` must be a number from 0 to 1, not 1.5"},
      {"audio_playback_rate = 1e9", 1.0f, 1.0f,
       "`audio_playback_rate` must be a number from 0.5 to 5, not 1000000000.0"},
      {"audio_playback_rate = 0.4", 1.0f, 1.0f, "`audio_playback_rate` must be a number from 0.5 to 5, not 0.4"},
      {"audio_playback_rate = nan", 1.0f, 1.0f, "`audio_playback_rate` must be a number from 0.5 to 5, not nan"},
      {"audio_playback_rate = -inf", 1.0f, 1.0f, "`audio_playback_rate` must be a number from 0.5 to 5, not -inf"},
      {"audio_playback_rate = inf", 1.0f, 1.0f, "`audio_playback_rate` must be a number from 0.5 to 5, not inf"},
      {"audio_volume = 0.0\naudio_playback_rate = 0.5", 0.0f, 0.5f, ""},
      {"audio_volume = 1\naudio_playback_rate = 5", 1.0f, 5.0f, ""},
      {"audio_volume = 0.25", 0.25f, 1.0f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    dir.write("config.toml", std::string("language = \"fr\"\naudio_muted = true\n") + c.line + "\n");
    auto manager = load_config(dir.path());
    ASSERT_TRUE(manager);
    const Config config = (*manager)->read_config();
    // Only the unusable key is reset: the rest of the file counts.
    EXPECT_EQ(config.language, "fr");
    EXPECT_TRUE(config.audio_muted);
    EXPECT_EQ(config.audio_volume, c.volume);
    EXPECT_EQ(config.audio_playback_rate, c.rate);
    const std::string notes = notes_of(**manager);
    if (*c.note) {
      EXPECT_EQ(notes, "\"" + (dir / "config.toml").string() + "\": " + c.note + "; the default is used\n");
    } else {
      EXPECT_EQ(notes, "");
    }
    // The file is rewritten to match the config after the reset, so the bad value is not read
    // again on the next start.
    EXPECT_EQ(read_file(dir / "config.toml"), config_to_toml(config));
  }
}

TEST(LoadConfig, UnreadableFileIsKeptAsOneBackupBeforeTheDefaults) {
  TempDir dir;
  const std::string first = "language = \"fr\"\naudio_volume = \"loud\"\n";
  dir.write("config.toml", first);
  auto manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->read_config(), default_config());
  EXPECT_EQ(read_file(dir / "config.toml"), kDefaultToml);
  EXPECT_EQ(read_file(dir / "config.toml.bak"), first);
  const std::string notes = notes_of(**manager);
  EXPECT_NE(notes.find("config.toml.bak"), std::string::npos) << notes;
  EXPECT_NE(notes.find("invalid type"), std::string::npos) << notes;

  // One copy: the next unreadable file replaces it; a good file leaves it alone.
  const std::string second = std::string("\xFF\xFE binary", 9);
  // A second bad file overwrites the one backup. A good file that follows leaves the backup alone
  // and adds no notes, and the folder ends with just those two files.
  dir.write("config.toml", second);
  ASSERT_TRUE(load_config(dir.path()));
  EXPECT_EQ(read_file(dir / "config.toml.bak"), second);
  dir.write("config.toml", "language = \"de\"\n");
  manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->read_config().language, "de");
  EXPECT_EQ(notes_of(**manager), "");
  EXPECT_EQ(read_file(dir / "config.toml.bak"), second);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The file's mode allows no access and the load runs as an unprivileged user, so opening it fails
// with permission denied. The load still ends in defaults with a note giving the reason. The old
// content reaches the backup even though that process could not read it.
TEST(LoadConfig, FileThatCannotBeOpenedIsMovedAside) {
  TempDir dir;
  dir.write("config.toml", "language = \"fr\"\n");
  fs::permissions(dir / "config.toml", fs::perms::none);
  give_to_unprivileged_user(dir.path());
  const auto answer = as_unprivileged_user([&] {
    auto manager = load_config(dir.path());
    if (!manager) return "failed: " + manager.error().display();
    return std::string((*manager)->read_config() == default_config() ? "defaults; " : "not the defaults; ") +
           notes_of(**manager);
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with("defaults; ")) << *answer;
  EXPECT_NE(answer->find("Permission denied"), std::string::npos) << *answer;
  EXPECT_EQ(read_file(dir / "config.toml"), kDefaultToml);
  EXPECT_EQ(read_file(dir / "config.toml.bak"), "language = \"fr\"\n");
}

// A FIFO, a folder, or a link to a character device at config.toml must neither block the load nor
// be changed. The load runs on another thread with a 10-second limit. It must end in defaults,
// with a note naming the kind, and write no backup.
TEST(LoadConfig, FifoFolderOrDeviceInPlaceNeverBlocksAndIsLeftAlone) {
  TempDir dir;
  // The test's own device node (the null device's numbers), where mknod is allowed.
  const fs::path device = dir / "device";
  // mknod needs privileges, so the device row is skipped wherever it is refused.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
      {"folder",
       [](const fs::path& p) {
         fs::create_directories(p);
         std::ofstream(p / "keep.txt") << "mine";
       },
       "a folder"},
      {"device link", [&](const fs::path& p) { fs::create_symlink(device, p); }, "a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have_device && std::string_view(c.name) == "device link") {
      std::cout << "skipped the device row: mknod is refused here\n";
      continue;
    }
    const fs::path storage = dir / c.name;
    fs::create_directories(storage);
    const fs::path file = storage / "config.toml";
    c.make(file);
    // std::launch::async runs the load on its own thread, so a blocking open can be timed out
    // here.
    auto load = std::async(std::launch::async, [&] { return load_config(storage); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "start-up blocked on " << c.name;
      // The task holds this pass's paths by reference, so it must finish before they go out of
      // scope.
      load.wait();
      continue;
    }
    auto manager = load.get();
    ASSERT_TRUE(manager) << manager.error().display();
    EXPECT_EQ((*manager)->read_config(), default_config());
    EXPECT_NE(notes_of(**manager).find(c.kind), std::string::npos);
    EXPECT_FALSE(fs::exists(storage / "config.toml.bak"));
  }
  // After all rows, each special file is still in place and unchanged.
  EXPECT_EQ(fs::status(dir / "fifo/config.toml").type(), fs::file_type::fifo);
  EXPECT_EQ(read_file(dir / "folder/config.toml/keep.txt"), "mine");
  if (have_device) {
    EXPECT_EQ(fs::read_symlink(dir / "device link/config.toml"), device);
    struct stat st {};
    ASSERT_EQ(::lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  }
}

TEST(LoadConfig, TheCopyGoesOnlyIntoARegularFile) {
  // A FIFO at config.toml.bak, or behind a link there, is left as it is, whether the
  // copy would be written (bytes read) or the file moved there (too large to read);
  // without a copy, config.toml stays as it is too.
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool link;
    std::uintmax_t size;  // of config.toml: 0 for bad text, else a file too large to read
    const char* why;
  } cases[] = {
      {"link, bad text", true, 0, "it is a link to a FIFO, not to a regular file; the FIFO is left as it is"},
      {"link, too large", true, kMaxConfigFileBytes + 1, "it is a link to a FIFO, not to a regular file"},
      {"in place, too large", false, kMaxConfigFileBytes + 1, "it is a FIFO, not a regular file, and is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path storage = dir / c.name;
    const fs::path config = dir.write(fs::path(c.name) / "config.toml", "audio_volume = \"loud\"\n");
    // Sizes above kMaxConfigFileBytes make the file too large to read. The expected note depends
    // on this, not on the content.
    if (c.size) fs::resize_file(config, c.size);
    const fs::path backup = storage / "config.toml.bak";
    if (c.link) {
      fs::create_symlink(dir / "fifo", backup);
    } else {
      ASSERT_EQ(::mkfifo(backup.c_str(), 0600), 0);
    }
    auto manager = load_config(storage);
    ASSERT_TRUE(manager) << manager.error().display();
    EXPECT_EQ((*manager)->read_config(), default_config());
    const std::string notes = notes_of(**manager);
    EXPECT_NE(notes.find(fmt::format("no copy could be kept (cannot write {}: {}", path_quoted(backup), c.why)),
              std::string::npos)
        << notes;
    // 22 is the byte length of the line written: audio_volume (12) + " = " (3) + "loud" with
    // quotes (6) + newline (1).
    EXPECT_EQ(fs::file_size(config), c.size ? c.size : 22u) << "config.toml is left as it is";
    EXPECT_EQ(fs::symlink_status(backup).type(), c.link ? fs::file_type::symlink : fs::file_type::fifo);
  }
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
}

// Temporary files named .config.toml.<pid>-<n>.tmp or .config.toml.bak.<pid>-<n>.tmp are removed
// when their pid is gone, three here, and a note gives the count. A live process's file, a pid
// that is not a number, another base name and the config itself are kept.
TEST(LoadConfig, TemporaryFilesOfInterruptedSavesAreRemoved) {
  TempDir dir;
  // A process id that is gone.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const auto gone = std::to_string(child);
  // The parent process stays alive while the test runs, so its id marks a save still in progress.
  const auto alive = std::to_string(::getppid());
  for (const std::string& name : {".config.toml." + gone + "-0.tmp", ".config.toml." + gone + "-17.tmp",
                                  ".config.toml.bak." + gone + "-2.tmp"}) {
    dir.write(name, "language = ");
  }
  // Not ours to remove: a save still running in another process, other files.
  const std::vector<std::string> kept = {".config.toml." + alive + "-0.tmp", ".config.toml.x-1.tmp",
                                         ".other.toml." + gone + "-0.tmp", "config.toml"};
  for (const auto& name : kept) dir.write(name, "language = \"fr\"\n");
  auto manager = load_config(dir.path());
  ASSERT_TRUE(manager);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_NE(notes_of(**manager).find("Removed 3 temporary file(s)"), std::string::npos);
}

// A regular file where the storage folder should be makes the load fail with an IO error instead
// of falling back to defaults.
TEST(LoadConfig, UnwritableFileIsAnError) {
  TempDir dir;
  dir.write("storage", "a file where the folder should be");
  auto manager = load_config(dir / "storage");
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().kind(), AppError::Kind::IO);
}

}  // namespace
