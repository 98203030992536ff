#include "shell/byte_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::BytePool;

// Who has been let in, in order.
struct Log {
  std::string order;
  std::function<void()> in(char who) {
    return [this, who] { order += who; };
  }
};

TEST(BytePool, LetsRequestsInInTheirOrderAsRoomComesBack) {
  BytePool pool(100);
  Log log;
  pool.ask(60, log.in('a'));
  pool.ask(30, log.in('b'));
  pool.ask(20, log.in('c'));  // does not fit: waits
  pool.ask(5, log.in('d'));   // would fit, but waits behind c
  EXPECT_EQ(log.order, "ab");
  EXPECT_EQ(pool.held(), 90u);
  EXPECT_EQ(pool.waiting(), 2u);
  pool.release(30);
  EXPECT_EQ(log.order, "abcd");
  EXPECT_EQ(pool.held(), 85u);
  EXPECT_EQ(pool.waiting(), 0u);
}

TEST(BytePool, ARequestLargerThanThePoolGoesAloneOnceNothingIsHeld) {
  BytePool pool(100);
  Log log;
  pool.ask(10, log.in('a'));
  pool.ask(500, log.in('B'));
  pool.ask(10, log.in('c'));
  EXPECT_EQ(log.order, "a");
  pool.release(10);
  EXPECT_EQ(log.order, "aB");
  EXPECT_EQ(pool.held(), 500u);
  pool.release(500);
  EXPECT_EQ(log.order, "aBc");
  // Alone from the start, too.
  pool.release(10);
  pool.ask(1000, log.in('D'));
  EXPECT_EQ(log.order, "aBcD");
}

TEST(BytePool, AWithdrawnRequestNeverRunsAndLetsThoseBehindItIn) {
  BytePool pool(100);
  Log log;
  pool.ask(90, log.in('a'));
  const auto big = pool.ask(50, log.in('b'));
  pool.ask(10, log.in('c'));
  EXPECT_TRUE(pool.withdraw(big));
  EXPECT_EQ(log.order, "ac");
  EXPECT_EQ(pool.held(), 100u);
  EXPECT_FALSE(pool.withdraw(big));
  pool.release(100);
  EXPECT_EQ(log.order, "ac");
  EXPECT_EQ(pool.held(), 0u);
  // One admitted already is not withdrawn: its owner holds the room.
  const auto in = pool.ask(10, log.in('d'));
  EXPECT_FALSE(pool.withdraw(in));
  EXPECT_EQ(pool.held(), 10u);
}

// Many threads asking for room and giving back what others were let in for (the
// requests are let in on whichever thread made room): never more held than the pool
// (each request fits it), every request let in once, nothing held at the end.
TEST(BytePool, HoldsNoMoreThanItsRoomUnderThreads) {
  BytePool pool(1000);
  std::mutex mutex;
  std::vector<std::uint64_t> admitted;  // [mutex] let in, not yet given back
  std::uint64_t in_use = 0;             // [mutex]
  std::uint64_t most = 0;               // [mutex]
  int ran = 0;                          // [mutex]
  auto give_back_one = [&] {
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(mutex);
      if (admitted.empty()) return false;
      bytes = admitted.back();
      admitted.pop_back();
      in_use -= bytes;
    }
    pool.release(bytes);
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bytes = 1 + (t * 131 + i * 17) % 400;
        pool.ask(bytes, [&, bytes] {
          std::lock_guard lock(mutex);
          admitted.push_back(bytes);
          in_use += bytes;
          most = std::max(most, in_use);
          ++ran;
        });
        if (i % 2 == 1) give_back_one();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  while (give_back_one()) {
  }
  EXPECT_EQ(ran, 8 * 2000);
  EXPECT_LE(most, 1000u);
  EXPECT_EQ(pool.held(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);
}

}  // namespace
