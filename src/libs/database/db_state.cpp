#include "libs/database/db_state.hpp"

#include "libs/database/migrations.hpp"
#include "shell/log.hpp"

namespace sonavel {

DbGuard::~DbGuard() {
  if (state_) state_->unlock();
}

db::Connection& DbGuard::conn() const { return *state_->conn_; }

DbGuard DBState::lock_db() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return DbGuard(this);
}

void DBState::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

Result<std::unique_ptr<db::Connection>> open_library_database(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path);
  if (!conn) return conn;
  // Note the two blanks: the statement is sent exactly as the library always has.
  if (auto r = (*conn)->execute("PRAGMA  wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(r.error());
  shell::log::info("sonavel::plugins::db", "Run possible migrations");
  if (auto r = db::run_migrations(**conn); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace sonavel
