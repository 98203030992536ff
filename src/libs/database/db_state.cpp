#include "libs/database/db_state.hpp"

#include <system_error>
#include <vector>

#include "libs/config.hpp"
#include "libs/database/migrations.hpp"
#include "shell/files.hpp"
#include "shell/log.hpp"

namespace sonavel {

void DbGuard::release() {
  if (auto* state = std::exchange(state_, nullptr)) state->unlock();
}

db::Connection& DbGuard::conn() const { return *state_->conn_; }

boost::asio::awaitable<DbGuard> DBState::lock() {
  if (auto now = try_lock()) co_return std::move(*now);
  auto waiting = async_lock(boost::asio::use_awaitable);
  co_return co_await std::move(waiting);
}

std::optional<DbGuard> DBState::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return DbGuard(this);
}

DbGuard DBState::lock_db() {
  struct Turn {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<DbGuard> guard;
  };
  auto turn = std::make_shared<Turn>();
  {
    std::lock_guard guard(mutex_);
    if (!held_) {
      held_ = true;
      return DbGuard(this);
    }
    waiters_.push_back([turn](DbGuard granted) {
      {
        std::lock_guard l(turn->mutex);
        turn->guard.emplace(std::move(granted));
      }
      turn->ready.notify_one();
    });
  }
  std::unique_lock l(turn->mutex);
  turn->ready.wait(l, [&] { return turn->guard.has_value(); });
  return std::move(*turn->guard);
}

void DBState::unlock() {
  std::move_only_function<void(DbGuard)> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock stays held: it passes to the next waiter.
  next(DbGuard(this));
}

Result<void> check_library_files(const std::filesystem::path& path) {
  // SQLite keeps its companions beside the file a link at the name leads to.
  std::vector<std::filesystem::path> files{path};
  std::error_code ec;
  if (auto resolved = std::filesystem::canonical(path, ec); !ec && resolved != path) files.push_back(resolved);
  for (const auto& file : files) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::filesystem::path name = file.string() + suffix;
      if (auto refused = shell::files::refuse_not_regular(name)) return std::unexpected(file_write_error(name, refused));
    }
  }
  return {};
}

Result<std::unique_ptr<db::Connection>> open_library_database(const std::filesystem::path& path) {
  if (auto usable = check_library_files(path); !usable) return std::unexpected(usable.error());
  // The library lists every file of the user's: a new one is private, and SQLite
  // gives its journal, log and shared-memory files the database file's mode. Where
  // it cannot be made, SQLite's own open says why.
  (void)shell::files::create_private_file(path);
  auto conn = db::Connection::open(path);
  if (!conn) return conn;
  // Note the two blanks: the statement is sent exactly as the library always has.
  if (auto r = (*conn)->execute("PRAGMA  wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(r.error());
  shell::log::info("sonavel::plugins::db", "Run possible migrations");
  if (auto r = db::run_migrations(**conn); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace sonavel
