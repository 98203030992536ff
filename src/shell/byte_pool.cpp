/*
 * BytePool counts held bytes under one mutex. `ask` grants room at once only when no one is
 * waiting and the bytes fit; otherwise the request joins the queue. `release` and `withdraw` admit
 * waiters from the front while the front fits. All three run admitted callbacks after the lock is
 * dropped.
 */
#include "shell/byte_pool.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace shell {

BytePool::Ticket BytePool::ask(std::uint64_t bytes, std::function<void()> admitted) {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = next_++;
    // The queue is first come, first served: a request that would fit still waits while anyone is
    // queued, so a large waiter is never overtaken.
    if (!waiters_.empty() || !fits(bytes)) {
      waiters_.push_back({ticket, bytes, std::move(admitted)});
      return ticket;
    }
    held_ += bytes;
  }
  // Run without the lock: it may ask, withdraw or release itself.
  admitted();
  return ticket;
}

bool BytePool::withdraw(Ticket ticket) {
  // Declared before the lock, so the withdrawn callback and whatever it captures are destroyed
  // after the mutex is unlocked.
  std::function<void()> dropped;  // destroyed without the lock
  std::vector<std::function<void()>> started;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return false;
    dropped = std::move(it->admitted);
    waiters_.erase(it);
    // The first in the queue may have been the one that did not fit.
    started = admit_fitting();
  }
  for (auto& start : started) start();
  return true;
}

void BytePool::release(std::uint64_t bytes) {
  std::vector<std::function<void()>> started;
  {
    std::lock_guard lock(mutex_);
    // Clamped, so releasing more than is held leaves 0 instead of wrapping: releasing 10 with 4
    // held gives 0.
    held_ -= std::min(bytes, held_);
    started = admit_fitting();
  }
  for (auto& start : started) start();
}

std::vector<std::function<void()>> BytePool::admit_fitting() {
  std::vector<std::function<void()>> started;
  // Stops at the first waiter that does not fit, even if later ones would. Because `fits` is true
  // when nothing is held, an oversize front waiter gets in once the pool empties.
  while (!waiters_.empty() && fits(waiters_.front().bytes)) {
    held_ += waiters_.front().bytes;
    started.push_back(std::move(waiters_.front().admitted));
    waiters_.pop_front();
  }
  return started;
}

std::uint64_t BytePool::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BytePool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace shell
