#pragma once
// A thin RAII layer over SQLite's C API: one connection, prepared statements with
// bound values, and row access by column name with strict decoding. Errors are
// `AppError::database` values with the texts the page sees.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libs/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sonavel::db {

// "error returned from database: (code: N) message" for the connection's last error.
AppError sqlite_error(sqlite3* db);
AppError sqlite_error(int code, std::string_view message);
// "error occurred while decoding column \"name\": cause"
AppError decode_error(std::string_view column, std::string_view cause);
AppError no_column_error(std::string_view column);
AppError no_rows_error();

class Connection;

// A bound value for a statement parameter.
using Param = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

class Statement {
 public:
  Statement() = default;
  Statement(Connection& conn, sqlite3_stmt* stmt, bool cached);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binding; indices start at 1. Text is copied by SQLite.
  Result<void> bind_null(int index);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_all(std::span<const Param> params);

  // Steps once: true while a row is available, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();

  // Column access for the current row.
  int column_count() const;
  std::string_view column_name(int index) const;
  // Index of the column called `name`, or the "no column found" error.
  Result<int> column_index(std::string_view name) const;
  int column_type(int index) const;  // SQLITE_INTEGER ...
  bool is_null(int index) const;

  // Strict readers: a value of another SQLite type is a type mismatch.
  Result<std::string> text(int index) const;                      // NULL: empty
  Result<std::optional<std::string>> optional_text(int index) const;  // NULL: absent
  Result<std::optional<std::int64_t>> integer(int index) const;   // NULL: absent
  Result<std::vector<std::string>> string_list(int index) const;  // JSON array of strings
  // The same checks without copies: a view valid until the next step, and a list read
  // into `out` (cleared first, its storage reused).
  Result<std::string_view> text_view(int index) const;            // NULL: empty
  Result<void> string_list_into(int index, std::vector<std::string>& out) const;
  std::string blob(int index) const;                               // raw bytes of any type

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void release();
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  // Opens (creating when missing) a read-write connection and applies the library's
  // settings: auto_vacuum INCREMENTAL, journal_mode WAL, foreign_keys ON, busy
  // timeout 5 s, SQL-variable limit 32766.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement; `cache` keeps it for reuse (up to 100 texts).
  Result<Statement> prepare(std::string_view sql, bool cache = true);
  // Runs every statement of `sql` (no parameters).
  Result<void> execute_batch(const std::string& sql);
  // Prepares, binds and runs one statement to its end.
  Result<void> execute(std::string_view sql, std::span<const Param> params = {});
  std::int64_t changes() const;
  // The connection's limit on bound parameters per statement.
  int variable_limit() const;

  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(sqlite3_stmt* stmt);
  sqlite3* db_ = nullptr;
  // Statement cache: text -> idle statements, least recently used first.
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<CacheEntry> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> lent_;
};

// BEGIN now, ROLLBACK when dropped without `commit`.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// Logs a warning when a statement ran longer than a second.
class SlowStatementTimer {
 public:
  SlowStatementTimer() : start_(std::chrono::steady_clock::now()) {}
  ~SlowStatementTimer();

 private:
  std::chrono::steady_clock::time_point start_;
};

// True when `text` is valid UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace sonavel::db
