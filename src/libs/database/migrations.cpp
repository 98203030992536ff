/*
 * Keeps the library schema as three numbered SQL migrations and applies the ones missing from the
 * bookkeeping table, each in its own transaction together with a SHA-384 checksum of its text.
 * run_migrations creates that table, then refuses a row marked unsuccessful and any recorded
 * version not in DB_MIGRATIONS. It compares the checksums of applied migrations and applies the
 * rest in array order through apply. Every failure is reported as a migration error.
 */
#include "libs/database/migrations.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace sonavel::db {

namespace {

// This text is hashed: changing even a comment or a blank makes libraries that already applied it
// fail the checksum check.
constexpr std::string_view kCreateTables =
    "-- Tracks Table + Indices\n"
    "CREATE TABLE IF NOT EXISTS tracks (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  path TEXT NOT NULL UNIQUE, -- Path as a string and unique\n"
    "  title TEXT NOT NULL,\n"
    "  album TEXT NOT NULL,\n"
    "  artists JSON NOT NULL, -- Array of strings\n"
    "  genres JSON NOT NULL, -- Array of strings\n"
    "  year INTEGER,\n"
    "  duration INTEGER NOT NULL,\n"
    "  track_no INTEGER,\n"
    "  track_of INTEGER,\n"
    "  disk_no INTEGER,\n"
    "  disk_of INTEGER\n"
    ");\n"
    "\n"
    "CREATE INDEX IF NOT EXISTS index_track_path ON tracks (path);\n"
    "\n"
    "-- Playlists Table\n"
    "CREATE TABLE IF NOT EXISTS playlists (\n"
    "  id TEXT PRIMARY KEY NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  tracks JSON NOT NULL DEFAULT '[]', -- Array of track IDs\n"
    "  import_path TEXT UNIQUE -- Path of the playlist file, unique if it exists\n"
    ");\n";

// Existing rows take the column default.
constexpr std::string_view kAddAlbumArtist =
    "ALTER TABLE tracks ADD COLUMN album_artist TEXT NOT NULL DEFAULT 'Unknown Artist';\n";

constexpr std::string_view kAddIsCompilation =
    "ALTER TABLE tracks ADD COLUMN is_compilation INTEGER NOT NULL DEFAULT 0;\n";

AppError failure(std::string text) { return AppError::migration(std::move(text)); }

AppError while_executing(const AppError& sql_error) {
  return failure(fmt::format("while executing migrations: {}", sql_error.display()));
}

struct AppliedRow {
  std::int64_t version;
  std::string checksum;
};

Result<std::vector<AppliedRow>> applied_rows(Connection& conn) {
  auto stmt = conn.prepare(fmt::format("SELECT version, checksum FROM {} ORDER BY version", MIGRATIONS_TABLE), false);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<AppliedRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto version = stmt->integer(0);
    if (!version) return std::unexpected(version.error());
    // The checksum is a BLOB; read its bytes as they are.
    auto bytes = stmt->blob(1);
    // A NULL version counts as 0.
    rows.push_back({version->value_or(0), std::move(bytes)});
  }
  return rows;
}

Result<void> apply(Connection& conn, const Migration& m) {
  const auto start = std::chrono::steady_clock::now();
  // The migration and its bookkeeping row commit together, so a failure at any step leaves neither
  // in the file.
  if (auto r = conn.execute_batch("BEGIN"); !r) return std::unexpected(while_executing(r.error()));
  auto rollback = [&] { (void)conn.execute_batch("ROLLBACK"); };
  if (auto r = conn.execute_batch(std::string(m.sql)); !r) {
    rollback();
    return std::unexpected(failure(fmt::format("while executing migration {}: {}", m.version, r.error().display())));
  }
  const std::string checksum = migration_checksum(m.sql);
  // success is written TRUE because the row commits only together with the migration; the
  // execution_time of -1 is replaced after the commit.
  auto insert = conn.prepare(
      fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
                  MIGRATIONS_TABLE),
      false);
  if (!insert) {
    rollback();
    return std::unexpected(while_executing(insert.error()));
  }
  Result<void> r = insert->bind_int(1, m.version);
  if (r) r = insert->bind_text(2, m.description);
  // The checksum is bound as a blob so that applied_rows reads back the same 48 bytes.
  if (r) r = insert->bind_blob(3, checksum);
  if (r) r = insert->run();
  if (!r) {
    rollback();
    return std::unexpected(while_executing(r.error()));
  }
  if (auto c = conn.execute_batch("COMMIT"); !c) {
    rollback();
    return std::unexpected(while_executing(c.error()));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // The timing covers the whole transaction including COMMIT. If this update fails, the migration
  // is already committed: the error is returned, and the next run treats that version as applied.
  const Param params[] = {static_cast<std::int64_t>(elapsed), m.version};
  if (auto u = conn.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", MIGRATIONS_TABLE), params);
      !u) {
    return std::unexpected(while_executing(u.error()));
  }
  return {};
}

}  // namespace

const std::array<Migration, 3> DB_MIGRATIONS = {{
    {1, "create tables", kCreateTables},
    {2, "add album artist column", kAddAlbumArtist},
    {3, "add is compilation column", kAddIsCompilation},
}};

std::string migration_checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(sql.data(), sql.size(), digest, &length, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

Result<void> run_migrations(Connection& conn) {
  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ");",
      MIGRATIONS_TABLE);
  // The bookkeeping table is created first, so the first open of a new library file finds an empty
  // table.
  if (auto r = conn.execute_batch(create); !r) return std::unexpected(while_executing(r.error()));

  // A migration that failed half-way must be looked at by hand.
  {
    auto dirty = conn.prepare(
        fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", MIGRATIONS_TABLE), false);
    if (!dirty) return std::unexpected(while_executing(dirty.error()));
    auto row = dirty->step();
    if (!row) return std::unexpected(while_executing(row.error()));
    if (*row) {
      // The message gives the lowest such version, or 0 when it cannot be read.
      return std::unexpected(failure(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                                 dirty->integer(0).value_or(std::nullopt).value_or(0),
                                                 MIGRATIONS_TABLE)));
    }
  }

  auto applied = applied_rows(conn);
  if (!applied) return std::unexpected(while_executing(applied.error()));
  // Every recorded version must still be in DB_MIGRATIONS; a row with version 4 is refused because
  // the array ends at 3.
  for (const auto& row : *applied) {
    bool known = false;
    for (const auto& m : DB_MIGRATIONS) known = known || m.version == row.version;
    if (!known) {
      return std::unexpected(
          failure(fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                              row.version)));
    }
  }

  // Migrations are applied in array order (versions 1, 2, 3).
  for (const auto& m : DB_MIGRATIONS) {
    const AppliedRow* found = nullptr;
    for (const auto& row : *applied) {
      if (row.version == m.version) found = &row;
    }
    if (found) {
      // The stored bytes must equal the current text's digest exactly.
      if (found->checksum != migration_checksum(m.sql)) {
        return std::unexpected(failure(fmt::format("migration {} was previously applied but has been modified", m.version)));
      }
      continue;
    }
    // The run stops at the first failure; migrations applied before it stay committed.
    if (auto r = apply(conn, m); !r) return r;
  }
  return {};
}

}  // namespace sonavel::db
