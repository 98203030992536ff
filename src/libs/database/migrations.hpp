#pragma once
// The library's schema migrations and the runner that applies them once each,
// recording version and SHA-384 checksum in the bookkeeping table.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/database/sqlite.hpp"

namespace sonavel::db {

// Existing library files record their migrations under this name.
inline constexpr std::string_view MIGRATIONS_TABLE = "_sqlx_migrations";

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

extern const std::array<Migration, 3> DB_MIGRATIONS;

// SHA-384 of a migration's text (48 bytes).
std::string migration_checksum(std::string_view sql);

// Applies the missing migrations in order; every failure is an `AppError::migration`.
Result<void> run_migrations(Connection& conn);

}  // namespace sonavel::db
