#include "shell/rate_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RateLimit, ThreeAMinuteThenWaitsForTheOldestToAge) {
  shell::RateLimit limit(3, 60s);
  const auto t0 = shell::RateLimit::Clock::time_point{} + 1000s;
  struct Step {
    std::chrono::seconds at;
    bool allowed;
  };
  for (auto [at, allowed] : std::initializer_list<Step>{
           {0s, true}, {1s, true}, {2s, true},  // three quick ones
           {3s, false}, {59s, false},            // a fourth waits for the first to age
           {60s, true},                           // the first is a minute old
           {61s, true}, {62s, true},              // so are the second and third
           {63s, false},
       }) {
    SCOPED_TRACE(at.count());
    EXPECT_EQ(limit.try_take(t0 + at), allowed);
  }
}

}  // namespace
