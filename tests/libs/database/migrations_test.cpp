/*
 * Tests the opening of a library database file. The stored migration texts must keep their pinned
 * sizes and SHA-384 sums. A new or older file must end up with exactly the missing migrations
 * applied and recorded. Tampered, half-applied, non-SQLite, unreachable, read-only or unsafely
 * linked files must be refused with the expected error text. write_old_library builds a file as an
 * earlier release would have left it, and raw_open with scalar_text reads single values back
 * through Connection::open instead of open_library_database. Later tests cover file modes, a
 * writer killed mid-transaction, and how the plugin reacts to a fatal open error or to commands
 * sent before the open.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "libs/database/migrations.hpp"
#include "libs/database/library_fixture.hpp"
#include "support/unprivileged.hpp"

namespace sonavel::testing {
namespace {

using db::Connection;
using db::DB_MIGRATIONS;

// Throws instead of returning an error, so a failed open stops the test at once. Used to inspect
// files after open_library_database has refused them.
std::unique_ptr<Connection> raw_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}

std::string scalar_text(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql, false);
  if (!stmt || !stmt->step().value_or(false)) return "<none>";
  // Column 0 is read through blob() whatever its SQL type, and NULL becomes the literal "NULL" so
  // it cannot be mistaken for an empty value.
  return stmt->is_null(0) ? "NULL" : stmt->blob(0);
}

// A library file as an older release left it: the given migrations applied and
// recorded, optionally with a different checksum or success flag.
void write_old_library(const std::filesystem::path& path, std::vector<std::int64_t> versions,
                       const std::string& extra_sql = {}) {
  auto conn = raw_open(path);
  // The columns are version, description, installed_on, success, checksum and execution_time, in
  // that order. The positional INSERT below depends on this order.
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, installed_on TIMESTAMP "
      "NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT "
      "NULL);"));
  for (auto v : versions) {
    // Versions start at 1 and DB_MIGRATIONS starts at 0, so version 2 reads DB_MIGRATIONS[1].
    const auto& m = DB_MIGRATIONS[static_cast<std::size_t>(v - 1)];
    ASSERT_TRUE(conn->execute_batch(std::string(m.sql)));
    // Each recorded row gets success TRUE and an execution time of 1000.
    // OlderFileGetsOnlyTheMissingMigration uses that value to tell the old rows ("1:1000") from a
    // row the library writes itself.
    auto insert = conn->prepare("INSERT INTO _sqlx_migrations VALUES (?, ?, CURRENT_TIMESTAMP, TRUE, ?, 1000)", false);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int(1, v));
    ASSERT_TRUE(insert->bind_text(2, m.description));
    // The checksum is computed by the library's own function from the same text, so an untouched
    // file matches. Tamper SQL can alter it afterwards.
    ASSERT_TRUE(insert->bind_blob(3, db::migration_checksum(m.sql)));
    ASSERT_TRUE(insert->run());
  }
  // extra_sql runs after every listed migration, so it can change their recorded rows or fill the
  // tables they created. ASSERT_TRUE inside this helper returns only from the helper, not from the
  // calling test.
  if (!extra_sql.empty()) {
    ASSERT_TRUE(conn->execute_batch(extra_sql));
  }
}

// Pins each migration's version, its description and the hex of its checksum for the first three
// migrations.
TEST(Migrations, TextsKeepTheirChecksums) {
  // Every existing library file records these SHA-384 sums: an edit of a text, even one
  // that keeps its size, makes every such file refuse to open.
  auto hex = [](std::string_view bytes) {
    std::string out;
    // Each byte becomes two lowercase hex digits, so a 48-byte SHA-384 sum gives a 96-character
    // string.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  const std::array<std::pair<std::string_view, std::string_view>, 3> pinned = {{
      {"create tables",
       "d19cc6563eb6e8db26facd9bebd3b0e79028b4db3aaa0f0e3ad2e1df095199b57429ef75eaab9a470160ab7115a7a5a9"},
      {"add album artist column",
       "719362f4cdbcb6d07ef7d639a1d54016949ad8d636e08d90a10ed11812d3b694882d82c2ae93e4d733443badecb05732"},
      {"add is compilation column",
       "db01e0b74806ac7f896e82a1d0cdecbec7537d00c89513a9dd6717e207032e861931376efc2dd792c85ca6c7ec4477ba"},
  }};
  // Index i holds version i + 1, and SCOPED_TRACE names that version in any failure.
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(DB_MIGRATIONS[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(DB_MIGRATIONS[i].description, pinned[i].first);
    EXPECT_EQ(hex(db::migration_checksum(DB_MIGRATIONS[i].sql)), pinned[i].second);
  }
}

TEST(Migrations, TextsKeepTheirExactSize) {
  // Every library file records the SHA-384 of these texts; a changed byte locks users out.
  EXPECT_EQ(DB_MIGRATIONS[0].sql.size(), 728u);
  EXPECT_EQ(DB_MIGRATIONS[1].sql.size(), 83u);
  EXPECT_EQ(DB_MIGRATIONS[2].sql.size(), 73u);
  // A SHA-384 digest is 48 bytes, the length stored in every checksum column.
  EXPECT_EQ(db::migration_checksum(DB_MIGRATIONS[0].sql).size(), 48u);
  // Every text must end in ";\n" and contain no carriage return and no blank before a line end. An
  // editor that converts line ends or trims trailing spaces would change a checksum and fail here.
  for (const auto& m : DB_MIGRATIONS) {
    EXPECT_TRUE(m.sql.ends_with(";\n"));
    EXPECT_EQ(m.sql.find('\r'), std::string_view::npos);
    EXPECT_EQ(m.sql.find(" \n"), std::string_view::npos);
  }
}

// A fresh file gets one row per migration in version order, each with success 1, the library's
// checksum and a non-negative time. The file also gets the final schema and connection settings.
TEST(Migrations, NewFileGetsSchemaAndThreeRecordedMigrations) {
  TempDir dir;
  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  auto& c = **conn;
  auto rows = c.prepare("SELECT version, description, success, checksum, execution_time FROM _sqlx_migrations ORDER BY version", false);
  ASSERT_TRUE(rows);
  for (const auto& m : DB_MIGRATIONS) {
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->integer(0).value(), m.version);
    EXPECT_EQ(rows->text(1).value(), m.description);
    EXPECT_EQ(rows->integer(2).value(), 1);
    EXPECT_EQ(rows->blob(3), db::migration_checksum(m.sql));
    // A NULL execution time reads as -1 and fails the check.
    EXPECT_GE(rows->integer(4).value().value_or(-1), 0);
  }
  // After the last migration there must be no further row. A step error reads as true here, so it
  // fails too.
  EXPECT_FALSE(rows->step().value_or(true));

  // The last two columns, album_artist and is_compilation, come after the columns of the first
  // table definition.
  EXPECT_EQ(scalar_text(c, "SELECT group_concat(name, ',') FROM pragma_table_info('tracks')"),
            "id,path,title,album,artists,genres,year,duration,track_no,track_of,disk_no,disk_of,album_artist,is_compilation");
  EXPECT_EQ(scalar_text(c, "SELECT group_concat(name, ',') FROM pragma_table_info('playlists')"),
            "id,name,tracks,import_path");
  EXPECT_EQ(scalar_text(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'index_track_path'"),
            "index_track_path");
  // Expected settings: WAL journal mode, auto_vacuum 2 (SQLite's incremental mode), foreign keys
  // on, and a bind-variable limit of 32766.
  EXPECT_EQ(scalar_text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_text(c, "SELECT CAST(auto_vacuum AS TEXT) FROM pragma_auto_vacuum"), "2");
  EXPECT_EQ(scalar_text(c, "SELECT CAST(foreign_keys AS TEXT) FROM pragma_foreign_keys"), "1");
  EXPECT_EQ(c.variable_limit(), 32766);

  // A second open finds everything applied and changes nothing.
  conn->reset();
  // The first connection is closed by reset() before the reopen. The count staying at 3 shows that
  // nothing was applied or recorded twice.
  auto again = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(scalar_text(**again, "SELECT CAST(count(*) AS TEXT) FROM _sqlx_migrations"), "3");
}

TEST(Migrations, OlderFileGetsOnlyTheMissingMigration) {
  TempDir dir;
  // The old file has migrations 1 and 2. Its track row names neither album_artist nor
  // is_compilation, so the checks at the end show how the library fills those values for rows
  // written before the columns existed.
  write_old_library(dir / "sonavel.db", {1, 2},
                    "INSERT INTO tracks (id, path, title, album, artists, genres, duration) "
                    "VALUES ('t1', '/a.mp3', 'A', 'B', '[]', '[]', 3);");
  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_TRUE(conn) << conn.error().display();
  // The expected string is built from version 3's own row because its execution time is not known
  // in advance. Old rows keep 1000 and only version 3 is new, for example "1:1000,2:1000,3:42".
  EXPECT_EQ(scalar_text(**conn, "SELECT group_concat(version || ':' || execution_time, ',') FROM _sqlx_migrations"),
            scalar_text(**conn, "SELECT '1:1000,2:1000,3:' || execution_time FROM _sqlx_migrations WHERE version = 3"));
  auto track = get_track_by_id(**conn, "t1");
  ASSERT_TRUE(track && *track);
  EXPECT_FALSE((*track)->is_compilation);
  EXPECT_EQ((*track)->album_artist, "Unknown Artist");
}

// Each case writes an old file, tampers with its migrations table, and expects a Migration-kind
// error with the exact message.
TEST(Migrations, RefusesFilesItCannotTrust) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> versions;
    std::string tamper;
    std::string message;
  };
  // The cases are: version 1's checksum replaced by a single byte, a recorded version 4 the
  // library does not know, and version 2 recorded with success FALSE.
  const std::vector<Case> cases = {
      {"modified", {1, 2, 3}, "UPDATE _sqlx_migrations SET checksum = x'00' WHERE version = 1;",
       "migration 1 was previously applied but has been modified"},
      {"unknown version", {1, 2, 3},
       "INSERT INTO _sqlx_migrations VALUES (4, 'future', CURRENT_TIMESTAMP, TRUE, x'00', 1);",
       "migration 4 was previously applied but is missing in the resolved migrations"},
      {"dirty", {1, 2}, "UPDATE _sqlx_migrations SET success = FALSE WHERE version = 2;",
       "migration 2 is partially applied; fix and remove row from `_sqlx_migrations` table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_old_library(dir / "sonavel.db", c.versions, c.tamper);
    auto conn = open_library_database(dir / "sonavel.db");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), AppError::Kind::Migration);
    EXPECT_EQ(conn.error().display(), c.message);
    // Nothing further was applied.
    auto check = raw_open(dir / "sonavel.db");
    // The row counts expected afterwards are 3, 4 and 2. They equal what the helper and the tamper
    // wrote, which shows no row was added or removed by the refused open.
    EXPECT_EQ(scalar_text(*check, "SELECT CAST(count(*) AS TEXT) FROM _sqlx_migrations"),
              std::to_string(c.versions.size() + (c.name == std::string("unknown version") ? 1 : 0)));
  }
}

// Migration 1 is applied, then a column that migration 2 also adds is created by hand, so
// migration 2's ALTER hits SQLite error 1.
TEST(Migrations, FailingMigrationLeavesNoTrace) {
  TempDir dir;
  // The column migration 2 adds already exists, so its ALTER fails.
  write_old_library(dir / "sonavel.db", {1}, "ALTER TABLE tracks ADD COLUMN album_artist TEXT;");
  auto conn = open_library_database(dir / "sonavel.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().display(),
            "while executing migration 2: error returned from database: (code: 1) duplicate column name: album_artist");
  auto check = raw_open(dir / "sonavel.db");
  // Only migration 1's row remains, so the failed migration 2 was not recorded.
  EXPECT_EQ(scalar_text(*check, "SELECT CAST(count(*) AS TEXT) FROM _sqlx_migrations"), "1");
}

TEST(Migrations, BadFilesGiveDatabaseErrors) {
  TempDir dir;
  // 4096 bytes of 'x' are not an SQLite header, so the open gives code 26.
  dir.write("garbage.db", std::string(4096, 'x'));
  auto not_sqlite = open_library_database(dir / "garbage.db");
  ASSERT_FALSE(not_sqlite);
  EXPECT_EQ(not_sqlite.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(not_sqlite.error().display(), "error returned from database: (code: 26) file is not a database");
  // The file is read back to show that the refused open did not rewrite it.
  EXPECT_EQ(read_file(dir / "garbage.db"), std::string(4096, 'x'));  // left untouched

  // The folders on this path do not exist and the open does not create them, so SQLite reports
  // code 14.
  auto missing_folder = open_library_database(dir / "no" / "such" / "sonavel.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().display(), "error returned from database: (code: 14) unable to open database file");

  { auto created = open_library_database(dir / "ro.db"); ASSERT_TRUE(created); }
  std::filesystem::permissions(dir / "ro.db", std::filesystem::perms::owner_read);
  // The open runs as an unprivileged user because a privileged process could write despite the
  // mode bits. The lambda turns its outcome into text, since it runs through as_unprivileged_user.
  give_to_unprivileged_user(dir.path());
  const auto read_only = as_unprivileged_user([&] {
    auto conn = open_library_database(dir / "ro.db");
    if (conn) return std::string("opened");
    return (conn.error().kind() == AppError::Kind::Database ? "Database: " : "not Database: ") + conn.error().display();
  });
  ASSERT_TRUE(read_only) << read_only.error();
  // The refusal must be a Database-kind error whose text contains SQLite's "readonly".
  EXPECT_TRUE(read_only->starts_with("Database: ")) << *read_only;
  EXPECT_NE(read_only->find("readonly"), std::string::npos) << *read_only;
}

// Mode bits of `path` in octal ("600"), or "none".
std::string mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type. For example, a regular file with mode 0100600 gives "600". A failed stat gives "none",
  // so a missing companion file shows up as a mismatch.
  return ::stat(path.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : "none";
}

TEST(Migrations, ANewLibraryAndItsCompanionFilesArePrivate) {
  // The library lists every path of the user's music: under the usual umask 022 a
  // new file would be world-readable.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  {
    auto conn = open_library_database(dir / "sonavel.db");
    ASSERT_TRUE(conn) << conn.error().display();
    // Inserting a track makes SQLite write to its log, so the -wal and -shm files exist when they
    // are checked.
    ASSERT_TRUE(insert_track(**conn, make_track("t1")));
    // SQLite makes its log and shared memory while the connection is open.
    for (const char* name : {"sonavel.db", "sonavel.db-wal", "sonavel.db-shm"}) {
      EXPECT_EQ(mode_of(dir / name), "600") << name;
    }
  }
  // An existing file keeps the mode it has, and SQLite gives its companions the same.
  dir.write("shared.db", "");
  // An existing file given 0644 must keep that mode, and its -wal and -shm companions must take
  // the same mode.
  std::filesystem::permissions(dir / "shared.db", static_cast<std::filesystem::perms>(0644));
  {
    auto conn = open_library_database(dir / "shared.db");
    ASSERT_TRUE(conn) << conn.error().display();
    for (const char* name : {"shared.db", "shared.db-wal", "shared.db-shm"}) {
      EXPECT_EQ(mode_of(dir / name), "644") << name;
    }
  }
  ::umask(old_mask);
}

// SQLite keeps its journal, log and shared memory beside the file a link at the
// library's name leads to: a device, FIFO or folder under a companion's name there is
// refused as well, named, and left as it is; regular companions there are fine.
TEST(LibraryFiles, CompanionsBesideALinksTargetMustBeRegularFiles) {
  // Each case puts one node of the given kind under one companion suffix beside the link's target.
  struct Case {
    const char* companion;  // the suffix beside the link's target
    const char* kind;       // "device", "FIFO", "folder" or "file"
  } cases[] = {
      {"-wal", "FIFO"},     {"-journal", "FIFO"},   {"-shm", "FIFO"},   {"-wal", "device"},
      {"-journal", "device"}, {"-journal", "folder"}, {"-wal", "file"}, {"-journal", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.companion) + " " + c.kind);
    TempDir dir;
    std::filesystem::create_directories(dir / "storage");
    std::filesystem::create_directories(dir / "kept");
    const auto target = dir / "kept/library.db";
    { auto created = open_library_database(target); ASSERT_TRUE(created) << created.error().display(); }
    // Companions left over from creating the target are removed, so only the node this case makes
    // sits beside it.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(target.string() + suffix);
    const auto library = dir / "storage/sonavel.db";
    // The library path in storage/ is a link to kept/library.db, so the companions that matter are
    // those in kept/.
    std::filesystem::create_symlink(target, library);
    const std::filesystem::path node = target.string() + c.companion;
    const std::string kind = c.kind;
    // make_node can be refused, for example when creating a device needs privileges. That case is
    // then reported as skipped and the loop moves on.
    if (!sonavel::testing::make_node(node, kind)) {
      std::cout << "skipped: mknod is refused here\n";
      continue;
    }
    struct stat before {};
    // lstat records the node itself, without following links, so it can be compared after the
    // refused open.
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);

    const auto checked = check_library_files(library);
    // A regular file under a companion's name is accepted.
    if (kind == "file") {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    if (checked) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    const std::string refusal =
        fmt::format("cannot write {}: it is a {}, not a regular file, and is left as it is", path_quoted(node), kind);
    EXPECT_EQ(checked.error().display(), refusal);
    // The open is refused the same way, before SQLite opens anything.
    const auto opened = open_library_database(library);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), refusal);
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    // An unchanged mode, inode and device number show that the node was neither replaced nor
    // modified.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
}

TEST(Migrations, KilledWriterLeavesAConsistentFile) {
  TempDir dir;
  const auto path = dir / "sonavel.db";
  { auto conn = open_library_database(path); ASSERT_TRUE(conn); }
  // The pipe lets the parent wait until the child is well inside its open transaction.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child never returns into the test. It exits with 2 or 3 if setup fails, and otherwise
  // inserts until it is killed.
  if (child == 0) {
    close(ready[0]);
    auto conn = open_library_database(path);
    if (!conn) _exit(2);
    auto tx = db::Transaction::begin(**conn);
    if (!tx) _exit(3);
    for (int i = 0;; ++i) {
      (void)insert_track(**conn, make_track("t" + std::to_string(i)));
      // Signals the parent once, after 2001 inserts (i from 0 to 2000) in the uncommitted
      // transaction. The "(void)!" discards write's result.
      if (i == 2000) (void)!write(ready[1], "x", 1);  // well into the transaction
    }
  }
  // The parent closes its write end. If the child dies early, read then returns 0 and the
  // assertion fails instead of blocking.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // SIGKILL gives the child no chance to commit or roll back.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // WIFSIGNALED tells a kill apart from the child's own exits with 2 or 3.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto conn = open_library_database(path);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(scalar_text(**conn, "PRAGMA integrity_check"), "ok");
  // The integrity check reads "ok" and the uncommitted tracks are gone, leaving 0 rows.
  EXPECT_EQ(scalar_text(**conn, "SELECT CAST(count(*) AS TEXT) FROM tracks"), "0");
}

// ---------------------------------------------------------------- through the plugin

TEST(OpenDatabase, FatalErrorOffersResetAndExits) {
  // The answer 0 picks "Reset settings", 1 picks "Exit", and -1 matches neither button. Every
  // answer must end with exit code 1.
  for (int answer : {0, 1, -1}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    const auto storage = dir / "sonavel";
    std::filesystem::create_directories(storage);
    dir.write("sonavel/sonavel.db", "this is not a database, it is a text file of some length.......");
    dir.write("sonavel/config.toml", "language = \"en\"\n");
    FakeApp app;
    app.context_.identity.product_name = "Sonavel";
    app.context_.identity.homepage_label = "example.org";
    app.message_answers_.push_back(answer);
    // The open is called directly on the fake app, so the dialog and the exit code can be
    // inspected right afterwards.
    plugins::open_database(app, storage);
    // No DBState is registered after a fatal open.
    EXPECT_EQ(app.try_state<DBState>(), nullptr);
    ASSERT_EQ(app.message_dialogs_.size(), 1u);
    const auto& d = app.message_dialogs_[0];
    EXPECT_EQ(d.kind, shell::MessageKind::Error);
    EXPECT_EQ(d.title, "Sonavel");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Reset settings", "Exit"}));
    EXPECT_EQ(d.message,
              "发生严重错误：\"error returned from database: (code: 26) file is not a database\"。"
              "重置 Sonavel 可能有助于解决问题。如果问题持续出现，请访问 example.org 反馈。");
    EXPECT_EQ(d.default_button, 1);  // Return answers "Exit"
    EXPECT_EQ(app.exit_code_, 1);
    // Only the reset answer removes the storage folder from its place.
    EXPECT_EQ(std::filesystem::exists(storage), answer != 0);
    // A reset keeps the old folder whole under another name beside it.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("sonavel.broken-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), answer == 0 ? 1u : 0u);
    // After a reset the files are looked for in the one renamed "sonavel.broken-" folder,
    // otherwise in the untouched original.
    const auto kept = answer == 0 ? aside[0] : storage;
    EXPECT_TRUE(std::filesystem::exists(kept / "config.toml"));
    EXPECT_TRUE(std::filesystem::exists(kept / "sonavel.db"));
  }
}

TEST(OpenDatabase, CommandsBeforeTheOpenAreRefusedByTheShell) {
  TempDir dir;
  FakeApp app;
  auto plugin = plugins::database_plugin(dir.path());
  // Without setup the commands are registered but DBState is never managed. The shell then refuses
  // the call with its own error naming the `dbState` field.
  plugin.setup = nullptr;  // the open has not finished yet
  ASSERT_TRUE(app.add_plugin(std::move(plugin)));
  auto r = app.invoke("database", "get_all_tracks");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shell::Json("state not managed for field `dbState` on command `get_all_tracks`"));
}

}  // namespace
}  // namespace sonavel::testing
