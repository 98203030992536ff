#pragma once
// A pace for handing bytes on to a reader that cannot say how far it has got: on
// average no more than `bytes_per_second`, in runs of at most `quantum` at full speed
// (a token bucket). Each run is followed by a wait long enough for the next quantum,
// so a reader that keeps up never finds more than about a quantum waiting for it.
// Safe to use from any thread; one pace may be shared by many writers, whose bytes
// together keep it.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace shell {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace(std::uint64_t bytes_per_second, std::uint64_t quantum)
      : rate_(static_cast<double>(bytes_per_second)), quantum_(static_cast<double>(quantum)), tokens_(quantum_) {}

  // Takes `bytes` to hand on at `now`: zero when they may go at once (they are then
  // counted), else how long to wait before asking again.
  Clock::duration take(std::uint64_t bytes, Clock::time_point now);

 private:
  const double rate_;     // bytes a second
  const double quantum_;  // bytes
  std::mutex mutex_;
  double tokens_;               // [mutex_] may be owed: below zero after a run
  Clock::time_point last_{};    // [mutex_] of the last refill
};

}  // namespace shell
