#include "shell/pace.hpp"

#include <algorithm>

namespace shell {

Pace::Clock::duration Pace::take(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ != Clock::time_point{} && now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(quantum_, tokens_ + seconds * rate_);
  }
  last_ = std::max(last_, now);
  if (tokens_ > 0) {
    tokens_ -= static_cast<double>(bytes);
    return Clock::duration::zero();
  }
  // Spent: wait until a whole quantum has come back, so the next run is one.
  const double wait = (quantum_ - tokens_) / rate_;
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)),
                                   Clock::duration{1});
}

}  // namespace shell
