#pragma once
// At most `max` events within any `window` of time (a sliding window).
#include <chrono>
#include <cstddef>
#include <deque>

namespace shell {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimit(std::size_t max, Clock::duration window) : max_(max), window_(window) {}

  // Counts an event at `now` and says whether it is within the limit; refused events
  // are not counted.
  bool try_take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (taken_.size() >= max_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::size_t max_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace shell
