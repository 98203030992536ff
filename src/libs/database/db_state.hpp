#pragma once
// The library's one database connection behind a first-come-first-served lock.
// Whoever holds the guard uses the connection on its own thread; every other
// holder (commands, a whole scan, a stream lookup) waits in order of arrival.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "libs/database/sqlite.hpp"
#include "libs/error.hpp"

namespace sonavel {

class DBState;

// Exclusive use of the connection until the guard is dropped.
class DbGuard {
 public:
  DbGuard(DbGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  DbGuard& operator=(DbGuard&&) = delete;
  DbGuard(const DbGuard&) = delete;
  ~DbGuard();

  db::Connection& conn() const;
  db::Connection* operator->() const { return &conn(); }
  db::Connection& operator*() const { return conn(); }

 private:
  friend class DBState;
  explicit DbGuard(DBState* state) : state_(state) {}
  DBState* state_;
};

class DBState {
 public:
  explicit DBState(std::unique_ptr<db::Connection> conn) : conn_(std::move(conn)) {}

  // Waits until every earlier caller has released the lock, then takes it.
  DbGuard lock_db();

  // Callers that hold or wait for the lock right now.
  std::uint64_t queued() {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  friend class DbGuard;
  void unlock();
  std::unique_ptr<db::Connection> conn_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

inline DbGuard lock_db(DBState& state) { return state.lock_db(); }

// Opens the library file (created when missing), checkpoints and truncates its
// write-ahead log and brings the schema up to date. Open and checkpoint failures are
// `Database` errors, migration failures `Migration` errors.
Result<std::unique_ptr<db::Connection>> open_library_database(const std::filesystem::path& path);

}  // namespace sonavel
