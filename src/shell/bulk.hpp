#pragma once
// Large command replies handed to the page out of band.
//
// A reply whose text is large is not sent through the script-message reply (which
// copies it several times on its way) when the page says it can fetch it another
// way: the text is written to a sealed memory file kept here under a one-time id, the
// page gets only the id in the command's reply, and the web-process extension then
// asks for the file by that id (shell/gtk/bulk_road.hpp) and builds the value from
// it. An id is good for one fetch, and a payload that is never fetched is dropped
// after a while, so nothing but what the page just asked a command for can be read
// this way.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "shell/opened_file.hpp"
#include "shell/z85.hpp"

namespace shell {

// Replies of at least this many bytes of JSON text take the out-of-band road.
inline constexpr std::size_t kBulkReplyMinBytes = std::size_t{1} << 20;
// How long an unfetched payload, or a file opened for the page and not taken, is kept.
inline constexpr std::chrono::seconds kBulkPayloadLifetime{60};
// Files opened for one window's page and not taken yet. The page opens a file for the
// track it starts and its extension takes it at once, so a handful is all a page ever
// waits on, quick skipping through a queue included; the bound keeps a script that
// calls `open` in a loop from holding descriptors by the thousand (which the stream
// server, the database and the toolkit draw from too) until they expire.
inline constexpr std::size_t kOpenedFilesPerWindow = 16;

// The refusal text the page receives for an id it may not fetch.
inline constexpr std::string_view kBulkRefusedText = "unknown or already fetched payload";

// A text in a sealed memory file: its bytes followed by one NUL, which can be
// neither changed nor resized by anyone holding the descriptor. Move-only; closes
// the file when destroyed.
class SealedText {
 public:
  // `packed`: the text is a packed list of records (JsonText::packed), which the
  // extension unpacks.
  static std::expected<SealedText, std::string> make(std::string_view text, bool packed = false);

  int fd() const { return fd_.get(); }
  // Length of the text, without the NUL.
  std::size_t size() const { return size_; }
  bool packed() const { return packed_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return fd_.release(); }

 private:
  SealedText(int fd, std::size_t size, bool packed) : fd_(fd), size_(size), packed_(packed) {}
  UniqueFd fd_;
  std::size_t size_ = 0;
  bool packed_ = false;
};

// Payloads kept for one web view under one-time ids, each for `lifetime` at most and
// at most `capacity` of them: a new one beyond that drops the oldest. Safe from any
// thread.
template <class Payload>
class OneTimeStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OneTimeStore(Clock::duration lifetime = kBulkPayloadLifetime,
                        std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : lifetime_(lifetime), capacity_(std::max<std::size_t>(capacity, 1)) {}

  // Keeps `payload` and returns the new id that fetches it once.
  std::string put(Payload payload, Clock::time_point now = Clock::now()) {
    // 128 random bits: an id cannot be guessed, only handed out.
    std::string id = random_invoke_key();
    std::lock_guard lock(mutex_);
    expire_locked(now);
    while (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.order < b.second.order;
      }));
    }
    entries_.insert_or_assign(id, Entry{std::move(payload), now, next_order_++});
    return id;
  }
  // The payload stored under `id`, removed from the store; an error when the id is
  // unknown, was fetched already, has expired or was dropped for a newer one.
  std::expected<Payload, std::string> take(std::string_view id, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    expire_locked(now);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::unexpected(std::string(kBulkRefusedText));
    Payload payload = std::move(it->second.payload);
    entries_.erase(it);
    return payload;
  }
  // Drops every payload older than the lifetime.
  void expire(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    expire_locked(now);
  }
  // Drops every payload (the page they were made for has gone).
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  Clock::duration lifetime() const { return lifetime_; }

 private:
  struct Entry {
    Payload payload;
    Clock::time_point made;
    std::uint64_t order;  // puts counted: the smallest is the oldest
  };
  void expire_locked(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.made >= lifetime_; });
  }
  const Clock::duration lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_order_ = 0;
};

// The replies kept for a web view.
using BulkStore = OneTimeStore<SealedText>;
// The files opened for a web view (made with kOpenedFilesPerWindow as its capacity).
using FileStore = OneTimeStore<OpenedFile>;

}  // namespace shell
