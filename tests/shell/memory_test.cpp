#include "shell/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes the allocator holds in blocks mapped on their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// Minor page faults of the calling thread so far.
long thread_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Resident bytes of the process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `work` on a thread of its own, as the command and scan threads do (each has an
// arena of its own).
void on_own_thread(const std::function<void()>& work) { std::thread(work).join(); }

// A large block freed and then allocated again: the second must be mapped on its own
// too, not carved from an arena whose room then stays in memory.
TEST(SetupAllocator, AReplyAfterAFreedOneIsStillMappedAndGoesBackWhenFreed) {
  ASSERT_TRUE(shell::setup_allocator());
  constexpr std::size_t kReply = 27 * kMiB;
  on_own_thread([&] {
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = mapped_bytes();
      auto* block = static_cast<char*>(std::malloc(kReply));
      ASSERT_NE(block, nullptr);
      std::memset(block, 'x', kReply);
      EXPECT_GE(mapped_bytes(), before + kReply) << "round " << round;
      std::free(block);
      EXPECT_EQ(mapped_bytes(), before) << "round " << round;
    }
    // Under the bound: from the arena.
    const std::size_t before = mapped_bytes();
    void* small = std::malloc(shell::kMappedBlockBytes / 2);
    EXPECT_EQ(mapped_bytes(), before);
    std::free(small);
  });
}

// What a scan thread does per file (a picture of a few MB read and dropped) and what a
// command thread does per large call (a reply's many small values made and dropped):
// once the thread has done it, doing it again finds its pages in place instead of
// faulting every one of them in afresh.
TEST(SetupAllocator, WorkDoneAgainOnAThreadDoesNotFaultItsPagesInAgain) {
  ASSERT_TRUE(shell::setup_allocator());
  struct Case {
    const char* name;
    std::size_t block;
    std::size_t count;
  };
  const Case cases[] = {
      {"a 1.5 MB picture", 1536 * 1024, 1},
      {"a tag block and its copy, 0.9 MB each", 900 * 1024, 2},
      {"1.5 MB of small values", 200, 7'500},
  };
  for (const auto& c : cases) {
    on_own_thread([&] {
      const std::size_t pages = c.block * c.count / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      auto round = [&] {
        std::vector<char*> blocks;
        for (std::size_t i = 0; i < c.count; ++i) {
          blocks.push_back(static_cast<char*>(std::malloc(c.block)));
          std::memset(blocks.back(), 'x', c.block);
        }
        for (auto* b : blocks) std::free(b);
      };
      round();
      const long before = thread_faults();
      constexpr int kRounds = 20;
      for (int i = 0; i < kRounds; ++i) round();
      // Mapped afresh, each round would fault in all its pages: kRounds x pages.
      EXPECT_LT(thread_faults() - before, static_cast<long>(pages)) << c.name;
    });
  }
}

// A thread that held much more than an arena keeps, in blocks under the mapping bound,
// hands the room back once they are freed and the call's trim has run, as the bridge
// runs it after a large call: it does not stay with the process. (A trim reaches the
// free room inside a thread's arena, not the room at its top.)
void hold_and_free_on_a_thread() {
  if (!shell::setup_allocator()) std::_Exit(2);
  // Raises the allocator's own bounds, were they still its own.
  {
    char* volatile reply = static_cast<char*>(std::malloc(30 * kMiB));
    std::memset(reply, 'x', 30 * kMiB);
    std::free(reply);
  }
  const std::size_t total = shell::kArenaTopBytes + 16 * kMiB;
  const std::size_t block = shell::kMappedBlockBytes / 4;
  std::size_t grown = 0;
  on_own_thread([&] {
    const std::size_t before = resident_bytes();
    std::vector<char*> blocks;
    blocks.reserve(total / block + 1);  // nothing of its own above the blocks
    for (std::size_t held = 0; held < total; held += block) {
      blocks.push_back(static_cast<char*>(std::malloc(block)));
      std::memset(blocks.back(), 'x', block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    shell::trim_after_large(total);
    const std::size_t after = resident_bytes();
    grown = after > before ? after - before : 0;
  });
  std::fprintf(stderr, "grown by %zu MiB\n", grown / kMiB);
  std::_Exit(grown <= shell::kArenaTopBytes ? 0 : 1);
}

TEST(SetupAllocator, AThreadsFreedRoomAboveTheBoundGoesBack) {
  // In a process of its own: the arenas the tests before left would hold room already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hold_and_free_on_a_thread(), ::testing::ExitedWithCode(0), "");
}

// Threads that each made and dropped a few MB in blocks under the mapping bound (the
// replies and files of a burst of track choices, served by many threads) keep little
// of it while they live: every thread's arena keeps its free top for good, so room
// kept per thread is room the process grows by with each new thread that serves.
void use_and_drop_on_live_threads() {
  if (!shell::setup_allocator()) std::_Exit(2);
  constexpr int kThreads = 4;
  constexpr std::size_t kBlock = 3 * kMiB;
  static_assert(kBlock < shell::kMappedBlockBytes);
  const std::size_t before = resident_bytes();
  std::latch done(kThreads), measured(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Through volatile, so the compiler keeps the calls.
      char* volatile first = static_cast<char*>(std::malloc(kBlock));
      char* volatile second = static_cast<char*>(std::malloc(kBlock));
      std::memset(first, 'x', kBlock);
      std::memset(second, 'x', kBlock);
      std::free(first);
      std::free(second);
      done.count_down();
      measured.wait();
    });
  }
  done.wait();
  const std::size_t after = resident_bytes();
  measured.count_down();
  for (auto& t : threads) t.join();
  const std::size_t grown = after > before ? after - before : 0;
  std::fprintf(stderr, "grown by %zu MiB over %d threads\n", grown / kMiB, kThreads);
  // Less than half of what each dropped.
  std::_Exit(grown < kThreads * kBlock ? 0 : 1);
}

TEST(SetupAllocator, ThreadsKeepLittleOfWhatTheyDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_and_drop_on_live_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
