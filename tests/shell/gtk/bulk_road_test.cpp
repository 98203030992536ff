// The window's timers over what it keeps for its page's extension.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/gtk/bulk_road.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds, for a few seconds at most.
template <class Done>
bool run_main_loop_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ExpireWhenDue, AFileNobodyTakesIsClosedOnceItsTimeIsUp) {
  sonavel::testing::TempDir dir;
  const auto song = dir.write("song.mp3", "ID3 and frames");
  auto store = std::make_shared<shell::FileStore>(200ms, shell::kOpenedFilesPerWindow);
  auto opened = shell::OpenedFile::open(song);
  ASSERT_TRUE(opened);
  const int fd = opened->fd();
  store->put(std::move(*opened));
  shell::gtk::expire_when_due(store);
  EXPECT_TRUE(run_main_loop_until([&] { return store->size() == 0; })) << "the file was kept past its time";
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A store whose window closes before its timer is due goes with the window, and
  // the files it holds are closed then, not when the timer fires; the timer then
  // finds nothing to do.
  auto gone = std::make_shared<shell::FileStore>(50ms, shell::kOpenedFilesPerWindow);
  auto kept = shell::OpenedFile::open(song);
  ASSERT_TRUE(kept);
  const int kept_fd = kept->fd();
  gone->put(std::move(*kept));
  shell::gtk::expire_when_due(gone);
  std::weak_ptr<shell::FileStore> watch = gone;
  gone.reset();
  EXPECT_TRUE(watch.expired()) << "the timer keeps a closed window's store";
  EXPECT_EQ(fcntl(kept_fd, F_GETFD), -1) << "a closed window's file is still open";
  std::this_thread::sleep_for(100ms);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
