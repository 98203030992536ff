/*
 * Wraps SQLite's C API in small RAII types. Each error is built as an `AppError::database` with a
 * fixed text. A move-only `Statement` either finalizes its handle or hands it back to its
 * `Connection`. Column readers check the SQLite type and the UTF-8 before returning a value. JSON
 * string arrays are read by a hand-written parser, and the full JSON reader is used only to word
 * the error when that parser fails. `Connection::prepare` moves a cached statement into `lent_`
 * while a `Statement` holds it, and `give_back` returns it to the front of `cache_`, so one
 * statement handle is never used by two holders at once. `Transaction` pairs BEGIN with COMMIT, or
 * with ROLLBACK when it is dropped.
 */
#include "libs/database/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>

#include <fmt/format.h>

#include "shell/json.hpp"
#include "shell/log.hpp"

namespace sonavel::db {

namespace {

// Target name passed to the logger for the slow-statement warning.
constexpr std::string_view kLogTarget = "sonavel::libs::database";
// Upper bound on idle statements kept in `cache_`; `give_back` finalizes from the back once the
// list grows past it.
constexpr std::size_t kStatementCacheSize = 100;
// Milliseconds SQLite keeps retrying a locked database before it reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Applied through SQLITE_LIMIT_VARIABLE_NUMBER; callers read it back with `variable_limit`.
constexpr int kMaxVariables = 32766;

// Maps SQLite's type codes to the SQL type names used in mismatch messages; SQLITE_NULL and any
// unknown code both read "NULL".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

AppError mismatch(std::string_view column, std::string_view expected, int found) {
  return decode_error(column, fmt::format("mismatched types; expected SQL type {}, found SQL type {}", expected,
                                          type_name(found)));
}

// Parses a JSON array of strings. Returns false on anything else; the caller asks
// the full JSON reader for a message then.
bool parse_hex4(std::string_view s, std::size_t& i, char32_t& out) {
  // Needs four characters left; `i` advances past each digit read, so on success it points just
  // after the escape, for example "00e9" yields 0xE9.
  if (i + 4 > s.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s[i++];
    out <<= 4;
    if (c >= '0' && c <= '9') out |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') out |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') out |= static_cast<char32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Encodes one code point as 1 to 4 UTF-8 bytes by range; for example 0xE9 falls in the two-byte
// branch and becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accepts only optional whitespace, '[', zero or more comma-separated strings, ']' and optional
// whitespace to the end. Values are pushed into `out` as they complete, so on a false return `out`
// may already hold the strings read before the failure.
bool fast_string_array(std::string_view s, std::vector<std::string>& out) {
  std::size_t i = 0;
  auto skip = [&] { while (i < s.size() && is_json_space(s[i])) ++i; };
  skip();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= s.size() || s[i] != '"') return false;
      ++i;
      std::string value;
      while (true) {
        if (i >= s.size()) return false;
        const char c = s[i];
        if (c == '"') { ++i; break; }
        // Raw control bytes are not allowed inside JSON strings and end the fast path.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
          // Copy the run of plain bytes at once.
          std::size_t j = i;
          while (j < s.size() && s[j] != '"' && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) ++j;
          value.append(s.substr(i, j - i));
          i = j;
          continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i++]) {
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          case '/': value += '/'; break;
          case 'b': value += '\b'; break;
          case 'f': value += '\f'; break;
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case 'u': {
            char32_t cp;
            if (!parse_hex4(s, i, cp)) return false;
            // A low surrogate with no high surrogate before it is rejected.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              char32_t low;
              if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
              i += 2;
              if (!parse_hex4(s, i, low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(value, cp);
            break;
          }
          default: return false;
        }
      }
      out.push_back(std::move(value));
      skip();
      if (i < s.size() && s[i] == ',') { ++i; skip(); continue; }
      if (i < s.size() && s[i] == ']') { ++i; break; }
      return false;
    }
  }
  skip();
  // Anything after the closing bracket other than whitespace makes the input invalid.
  return i == s.size();
}

// The JSON reader's own explanation of why `s` is not an array of strings.
std::string json_list_error(std::string_view s) {
  // Used only after `fast_string_array` has failed, so the parse or the conversion normally throws
  // and its message becomes the decode error's cause.
  try {
    auto j = shell::Json::parse(s);
    (void)j.get<std::vector<std::string>>();
    return "invalid JSON array of strings";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// Decodes each multi-byte sequence and rejects bad lead or continuation bytes, truncated
// sequences, overlong forms, surrogates and values above 0x10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      // Any byte with its top bit set stops the eight-byte fast path and is handled one sequence
      // at a time.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point each length may encode, indexed by length; C0 80 decodes to 0, which is
    // below 0x80, and is rejected as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

AppError sqlite_error(int code, std::string_view message) {
  return AppError::database(fmt::format("error returned from database: (code: {}) {}", code, message));
}

// Reads the extended code, which `Connection::open` turns on.
AppError sqlite_error(sqlite3* db) { return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

AppError decode_error(std::string_view column, std::string_view cause) {
  return AppError::database(fmt::format("error occurred while decoding column \"{}\": {}", column, cause));
}

AppError no_column_error(std::string_view column) {
  return AppError::database(fmt::format("no column found for name: {}", column));
}

AppError no_rows_error() {
  return AppError::database("no rows returned by a query that expected to return at least one row");
}

SlowStatementTimer::~SlowStatementTimer() {
  // Time is measured from the timer's construction in `run` or `execute_batch` until the end of
  // that scope.
  if (std::chrono::steady_clock::now() - start_ > std::chrono::seconds(1)) {
    shell::log::warn(kLogTarget, "slow statement: execution time exceeded alert threshold");
  }
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection& conn, sqlite3_stmt* stmt, bool cached) : conn_(&conn), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

// Releases the handle this statement holds before taking over the other one, so the old handle is
// finalized or returned to the cache, not leaked.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Cached statements go back to their connection for reuse; others, or those without a connection,
// are finalized.
void Statement::release() {
  if (!stmt_) return;
  if (cached_ && conn_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(sqlite_error(conn_->raw()));
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(sqlite_error(conn_->raw()));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may be dropped as soon as
  // the call returns.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(sqlite_error(conn_->raw()));
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(sqlite_error(conn_->raw()));
  }
  return {};
}

// Binds each value to the next 1-based index in order and stops at the first failure, leaving the
// earlier bindings in place.
Result<void> Statement::bind_all(std::span<const Param> params) {
  int index = 1;
  for (const auto& p : params) {
    Result<void> r;
    if (std::holds_alternative<std::nullptr_t>(p)) r = bind_null(index);
    else if (auto* i = std::get_if<std::int64_t>(&p)) r = bind_int(index, *i);
    else r = bind_text(index, std::get<std::string_view>(p));
    if (!r) return r;
    ++index;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken from the connection before the reset, then the reset readies the statement
  // for another run.
  auto error = sqlite_error(conn_->raw());
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  SlowStatementTimer timer;
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

// Compares names exactly and returns the first match, scanning all columns each call.
Result<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::unexpected(no_column_error(name));
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

bool Statement::is_null(int index) const { return column_type(index) == SQLITE_NULL; }

Result<std::string_view> Statement::text_view(int index) const {
  const int type = column_type(index);
  // A NULL column reads as an empty view; any type other than TEXT is a mismatch.
  if (type == SQLITE_NULL) return std::string_view();
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column_name(index), "TEXT", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // A zero-length value may come back as a null pointer, so "" is substituted to keep the view
  // valid.
  std::string_view view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!valid_utf8(view)) return std::unexpected(decode_error(column_name(index), "invalid utf-8 sequence"));
  return view;
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  if (column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  auto view = text_view(index);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::optional<std::string>(std::string(*view));
}

Result<std::string> Statement::text(int index) const {
  auto r = optional_text(index);
  if (!r) return std::unexpected(std::move(r.error()));
  return *r ? std::move(**r) : std::string();
}

Result<std::optional<std::int64_t>> Statement::integer(int index) const {
  const int type = column_type(index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  // Only INTEGER is accepted; a REAL column is reported as a mismatch and is not converted.
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column_name(index), "INTEGER", type));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::string Statement::blob(int index) const {
  // Takes the value as raw bytes whatever the column type; the pointer is read before the byte
  // count.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::vector<std::string>> Statement::string_list(int index) const {
  std::vector<std::string> out;
  if (auto r = string_list_into(index, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A NULL column leaves the view empty, which the fast parser rejects, so NULL becomes a decode
// error that carries the JSON reader's message.
Result<void> Statement::string_list_into(int index, std::vector<std::string>& out) const {
  out.clear();
  const int type = column_type(index);
  std::string_view view;
  if (type == SQLITE_TEXT) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    view = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  } else if (type != SQLITE_NULL) {
    return std::unexpected(mismatch(column_name(index), "TEXT", type));
  }
  if (!valid_utf8(view)) return std::unexpected(decode_error(column_name(index), "invalid utf-8 sequence"));
  if (fast_string_array(view, out)) return {};
  return std::unexpected(decode_error(column_name(index), json_list_error(view)));
}

// ---------------------------------------------------------------- Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's own locking on this connection, so calls on one connection
  // must be serialized by the caller.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails; its message is preferred, and the
    // handle is closed either way.
    auto error = raw ? sqlite_error(raw) : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(error));
  }
  // From here on, each early return drops `conn`, and its destructor closes the handle.
  std::unique_ptr<Connection> conn(new Connection(raw));
  // Extended codes make the code in each `sqlite_error` text the detailed one.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);
  // A file the process may not write would otherwise open read-only and fail later
  // with a less helpful message.
  if (sqlite3_db_readonly(raw, "main") == 1) {
    return std::unexpected(sqlite_error(SQLITE_READONLY, "attempt to write a readonly database"));
  }
  // auto_vacuum must come before the journal mode so a new file is created with it.
  for (const char* pragma : {"PRAGMA auto_vacuum = INCREMENTAL;", "PRAGMA journal_mode = WAL;",
                             "PRAGMA foreign_keys = ON;"}) {
    if (auto r = conn->execute(pragma); !r) return std::unexpected(r.error());
  }
  return conn;
}

Connection::~Connection() {
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

// A cache hit moves the entry from `cache_` into `lent_`, so preparing the same text again while
// the first is still lent builds a second statement.
Result<Statement> Connection::prepare(std::string_view sql, bool cache) {
  if (cache) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->sql == sql) {
        sqlite3_stmt* stmt = it->stmt;
        lent_.emplace(stmt, std::move(it->sql));
        cache_.erase(it);
        return Statement(*this, stmt, true);
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_));
  }
  // SQLite returns no statement for input that is only blanks or comments.
  if (!stmt) {
    // Only blanks or comments: nothing to run.
    return Statement();
  }
  if (cache) lent_.emplace(stmt, std::string(sql));
  return Statement(*this, stmt, cache);
}

// A handle that is not in `lent_` is finalized instead of cached.
void Connection::give_back(sqlite3_stmt* stmt) {
  auto it = lent_.find(stmt);
  if (it == lent_.end()) {
    sqlite3_finalize(stmt);
    return;
  }
  // Reset and cleared bindings mean the next borrower starts with no leftover row or values.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Most recently used at the front.
  cache_.push_front({std::move(it->second), stmt});
  lent_.erase(it);
  // Trims the least recently returned statements once the cache holds more than 100.
  while (cache_.size() > kStatementCacheSize) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

Result<void> Connection::execute_batch(const std::string& sql) {
  SlowStatementTimer timer;
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message from `sqlite3_exec` is preferred over the connection's current one and is freed
    // with `sqlite3_free` after copying.
    auto error = sqlite_error(sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<void> Connection::execute(std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Blank or comment-only SQL prepares to no statement and counts as success.
  if (!stmt->raw()) return {};
  if (auto r = stmt->bind_all(params); !r) return r;
  return stmt->run();
}

// Rows changed by the most recently completed INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Passing -1 reads the current limit without changing it.
int Connection::variable_limit() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN"); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  // Runs only when `commit` was never called, and any rollback error is discarded.
  if (conn_) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Clears `conn_` first so the destructor will not issue a second ROLLBACK.
  Connection* conn = std::exchange(conn_, nullptr);
  if (auto r = conn->execute_batch("COMMIT"); !r) {
    (void)conn->execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace sonavel::db
