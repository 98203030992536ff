#include "shell/pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using shell::Pace;

constexpr std::uint64_t kRate = 64 << 20;
constexpr std::uint64_t kQuantum = 256 << 10;
constexpr std::uint64_t kPiece = 8 << 10;

// A writer handing pieces on as soon as the pace lets it, on a clock of its own that
// moves only while it waits: what it has handed by each moment.
struct Writer {
  Pace& pace;
  Pace::Clock::time_point now;
  std::uint64_t handed = 0;
  // Hands pieces until `until`; the longest run handed without a wait.
  std::uint64_t run_until(Pace::Clock::time_point until) {
    std::uint64_t run = 0;
    std::uint64_t longest = 0;
    while (now < until) {
      const auto wait = pace.take(kPiece, now);
      if (wait == Pace::Clock::duration::zero()) {
        handed += kPiece;
        longest = std::max(longest, run += kPiece);
      } else {
        EXPECT_GT(wait, 0ns);
        now += wait;
        run = 0;
      }
    }
    return longest;
  }
};

TEST(Pace, HandsARunAtOnceThenKeepsItsRate) {
  Pace pace(kRate, kQuantum);
  const auto start = Pace::Clock::time_point{} + 1h;
  Writer writer{pace, start};
  // The first run goes at once, a quantum (and the piece that overdraws it).
  EXPECT_EQ(writer.run_until(start + 1ns), kQuantum);
  // Then a second of the rate, in runs of a quantum at most.
  const std::uint64_t longest = writer.run_until(start + 1s);
  EXPECT_LE(longest, kQuantum + kPiece);
  EXPECT_GE(writer.handed, kRate - kQuantum);
  EXPECT_LE(writer.handed, kRate + 2 * kQuantum);
}

// Writers sharing a pace keep it together (none is promised a share), each acting when
// its own wait is over, the one whose clock is earliest next; one that was idle gets
// no more than a quantum for the time it waited.
TEST(Pace, WritersSharingItKeepItTogether) {
  Pace pace(kRate, kQuantum);
  const auto start = Pace::Clock::time_point{} + 1h;
  Writer a{pace, start};
  Writer b{pace, start};
  while (std::min(a.now, b.now) < start + 1s) {
    Writer& next = a.now <= b.now ? a : b;
    const auto wait = pace.take(kPiece, next.now);
    if (wait == Pace::Clock::duration::zero()) next.handed += kPiece;
    else next.now += wait;
  }
  EXPECT_LE(a.handed + b.handed, kRate + 2 * kQuantum);
  EXPECT_GE(a.handed + b.handed, kRate - 2 * kQuantum);

  Writer late{pace, start + 1h};
  EXPECT_LE(late.run_until(late.now + 1ns), kQuantum + kPiece);
}

}  // namespace
