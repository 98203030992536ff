#pragma once
// The library's one database connection behind a first-come-first-served lock.
// Whoever holds the guard uses the connection on its own thread; every other
// holder (commands, a whole scan, a stream lookup) waits in order of arrival.
//
// A waiter may wait in either of two ways, and both share the one queue:
// `lock()` is awaited in a coroutine and holds no thread while it waits, so any
// number of commands can queue behind a scan without taking threads the stream
// server needs; `lock_db()` blocks the calling thread (tests, tools).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/database/sqlite.hpp"
#include "libs/error.hpp"

namespace sonavel {

class DBState;

// Exclusive use of the connection until the guard is dropped.
class DbGuard {
 public:
  DbGuard() = default;  // holds nothing
  DbGuard(DbGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  DbGuard& operator=(DbGuard&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  DbGuard(const DbGuard&) = delete;
  ~DbGuard() { release(); }

  explicit operator bool() const { return state_ != nullptr; }
  db::Connection& conn() const;
  db::Connection* operator->() const { return &conn(); }
  db::Connection& operator*() const { return conn(); }
  // Gives the lock to the next waiter now.
  void release();

 private:
  friend class DBState;
  explicit DbGuard(DBState* state) : state_(state) {}
  DBState* state_ = nullptr;
};

class DBState {
 public:
  explicit DBState(std::unique_ptr<db::Connection> conn) : conn_(std::move(conn)) {}
  DBState(const DBState&) = delete;
  DBState& operator=(const DBState&) = delete;

  // Waits, without holding a thread, until every earlier caller has released the
  // lock, then takes it. A free lock is taken at once, without suspending. The
  // coroutine resumes on its own executor.
  boost::asio::awaitable<DbGuard> lock();

  // The same wait in completion-token form: `token` is called as void(DbGuard) on
  // its associated executor.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(DbGuard)>(
        [this](auto handler) {
          std::optional<DbGuard> now;
          {
            std::lock_guard guard(mutex_);
            if (!held_) {
              held_ = true;
              now.emplace(DbGuard(this));
            } else {
              waiters_.push_back([handler = std::move(handler)](DbGuard granted) mutable {
                // Deferred: when the lock is let go on a thread of the waiter's own
                // pool, that thread goes on with the waiter, waking no other.
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::defer(ex, [handler = std::move(handler), granted = std::move(granted)]() mutable {
                  std::move(handler)(std::move(granted));
                });
              });
              return;
            }
          }
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, [handler = std::move(handler), granted = std::move(*now)]() mutable {
            std::move(handler)(std::move(granted));
          });
        },
        token);
  }

  // Takes the lock when nobody holds it or waits for it.
  std::optional<DbGuard> try_lock();

  // Blocks the calling thread until every earlier caller has released the lock,
  // then takes it.
  DbGuard lock_db();

  // Callers that hold or wait for the lock right now.
  std::uint64_t queued() {
    std::lock_guard guard(mutex_);
    return (held_ ? 1 : 0) + waiters_.size();
  }

 private:
  friend class DbGuard;
  void unlock();
  std::unique_ptr<db::Connection> conn_;
  std::mutex mutex_;
  bool held_ = false;
  // Each waiter is handed the guard when its turn comes; ownership passes straight
  // from one holder to the next, so nobody can overtake the queue.
  std::deque<std::move_only_function<void(DbGuard)>> waiters_;
};

inline DbGuard lock_db(DBState& state) { return state.lock_db(); }

// Refuses a library whose file, or one of SQLite's journal, log and shared-memory files
// beside it, is no regular file (a link followed): SQLite would open a device, FIFO or
// folder there like a file and keep its journal beside it. The error names the file
// and what stands there, which is left as it is; nothing or a regular file is fine.
Result<void> check_library_files(const std::filesystem::path& path);

// Opens the library file (created when missing), checkpoints and truncates its
// write-ahead log and brings the schema up to date. Open and checkpoint failures are
// `Database` errors, migration failures `Migration` errors; a refusal of
// `check_library_files` is an `IO` error.
Result<std::unique_ptr<db::Connection>> open_library_database(const std::filesystem::path& path);

}  // namespace sonavel
