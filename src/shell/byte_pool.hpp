#pragma once
// Room for the bytes a process holds at once for some kind of work (the pictures the
// asset protocol answers from memory), handed out in the order it is asked for.
//
// Whoever asks for room gives what to run once it has it; nobody waits on a thread:
// what cannot start at once is kept in a queue and started by the release that makes
// room for it. The queue is first come, first served, so a large request is never
// passed over by a stream of small ones, and one larger than the whole pool is let in
// alone, once nothing else is held. Safe to use from any thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace shell {

class BytePool {
 public:
  using Ticket = std::uint64_t;

  explicit BytePool(std::uint64_t capacity) : capacity_(capacity) {}
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  // Asks for `bytes` of room. `admitted` runs once they are granted: at once, on this
  // thread, when they fit behind nobody; else later, on the thread whose release makes
  // room. The room is then held until release(bytes). The ticket withdraws the request
  // while it waits.
  Ticket ask(std::uint64_t bytes, std::function<void()> admitted);
  // Takes back a request that still waits: true, and its `admitted` never runs; false
  // when it was admitted already (its room is held, and released by its owner).
  bool withdraw(Ticket ticket);
  // Gives back `bytes` of room, and starts the waiting requests that now fit.
  void release(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::uint64_t bytes;
    std::function<void()> admitted;
  };
  // [mutex_] Whether `bytes` more may be held now.
  bool fits(std::uint64_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }
  // [mutex_] Takes the waiters from the front of the queue that fit now: what to run,
  // without the lock.
  std::vector<std::function<void()>> admit_fitting();

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;        // [mutex_]
  Ticket next_ = 0;               // [mutex_]
  std::deque<Waiter> waiters_;    // [mutex_] in arrival order
};

}  // namespace shell
