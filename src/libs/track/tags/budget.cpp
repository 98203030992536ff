/*
 * Counts what reading one file's tags holds against that file's limit, and shares one process-wide
 * pool among readers of large tags. TagBudget::hold adds each block's length before it is read and
 * refuses once the total passes kTagBytesPerFile. Once the total passes kTagBytesUnpooled, hold
 * takes the file's whole pooled share, blocking in TagBytePool::acquire until it fits. The
 * destructor gives that share back, which wakes the waiting readers.
 */
#include "libs/track/tags/budget.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace sonavel::track::tags {

std::string too_large_text() {
  return fmt::format("The file's tags need more than {} MiB to read", kTagBytesPerFile >> 20);
}

void TagBytePool::acquire(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return used_ + n <= kTagBytesInFlight; });
  used_ += n;
  peak_ = std::max(peak_, used_);
}

void TagBytePool::release(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    used_ -= n;
  }
  freed_.notify_all();
}

std::uint64_t TagBytePool::peak() {
  std::lock_guard lock(mutex_);
  return peak_;
}

void TagBytePool::reset_peak() {
  std::lock_guard lock(mutex_);
  // The peak restarts from what readers hold now, so it reports only the largest holding since
  // this reset.
  peak_ = used_;
}

TagBytePool& tag_byte_pool() {
  static TagBytePool pool;
  return pool;
}

TagBudget::~TagBudget() {
  if (pooled_ > 0) tag_byte_pool().release(pooled_);
}

bool TagBudget::hold(long length) {
  if (too_large_) return false;
  held_ += length;
  if (held_ > static_cast<long>(kTagBytesPerFile)) {
    too_large_ = true;
    return false;
  }
  if (held_ > static_cast<long>(kTagBytesUnpooled) && pooled_ == 0) {
    // Taken once, whole, while holding nothing of the pool: no two readers can wait on
    // each other.
    pooled_ = kTagBytesPerFile - kTagBytesUnpooled;
    tag_byte_pool().acquire(pooled_);
  }
  return true;
}

}  // namespace sonavel::track::tags
