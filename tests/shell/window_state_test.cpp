/*
 * Tests restoring window geometry and the file that stores it. fit_to_work_area fits a saved size
 * and place to the monitors' work areas, given a minimum and a default size. geometry_from_json
 * leaves any field at its default when it cannot read the value. load_window_states must answer at
 * once with an empty result and one log line when the path holds no usable state file.
 * save_window_states must leave one whole save behind, even with several writers at once. Loads
 * and saves run on their own threads with a time limit, so a reader or writer stuck on a FIFO
 * fails the test instead of hanging the suite.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Rect;
using shell::WindowGeometry;
using Pair = std::optional<std::pair<int, int>>;

// The minimum and the default are the same size here, so the "below the minimum" case expects
// 900x550 whichever of the two the fitting uses.
const std::pair<int, int> kMin{900, 550};
const std::pair<int, int> kDefault{900, 550};

// Only the size and the position are set; every other field keeps the value WindowGeometry starts
// with.
WindowGeometry saved(int width, int height, int x, int y) {
  WindowGeometry g;
  g.width = width;
  g.height = height;
  g.x = x;
  g.y = y;
  return g;
}

TEST(WindowState, SavedGeometryIsFittedToTheWorkArea) {
  // One 1920x1080 monitor whose top 32 pixels are a panel; a second one to its right.
  const std::vector<Rect> one{{0, 32, 1920, 1048}};
  const std::vector<Rect> two{{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    WindowGeometry saved;
    std::vector<Rect> areas;
    Pair size, position;
  };
  // Worked case, "hanging off the right edge": 1000 wide at x 1500 would end at 2500, past 1920,
  // so x becomes 1920 - 1000 = 920. The bottom at 500 + 600 = 1100 is past 32 + 1048 = 1080, so y
  // becomes 480. In "too tall", the height is cut to the second monitor's 1024 and y to its top,
  // 0.
  for (const auto& c : std::initializer_list<Case>{
           {"fits as it was", saved(1100, 720, 120, 90), one, {{1100, 720}}, {{120, 90}}},
           {"larger than the work area", saved(2500, 1400, 10, 40), one, {{1920, 1048}}, {{0, 32}}},
           {"huge (10^9)", saved(1000000000, 1000000000, 0, 0), one, std::nullopt, {{0, 32}}},
           {"negative size", saved(-5, 600, 100, 100), one, std::nullopt, {{100, 100}}},
           {"zero size", saved(0, 0, 100, 100), one, std::nullopt, {{100, 100}}},
           {"below the minimum", saved(300, 200, 100, 100), one, {{900, 550}}, {{100, 100}}},
           {"hanging off the right edge", saved(1000, 600, 1500, 500), one, {{1000, 600}}, {{920, 480}}},
           {"on no monitor", saved(1000, 600, 5000, 5000), one, {{1000, 600}}, std::nullopt},
           {"impossible position", saved(1000, 600, -2000000000, 40), one, {{1000, 600}}, std::nullopt},
           {"on the second monitor", saved(1200, 1000, 2000, 10), two, {{1200, 1000}}, {{2000, 10}}},
           {"too tall for the second monitor", saved(1200, 1500, 2000, 10), two, {{1200, 1024}}, {{2000, 0}}},
           {"no monitor known", saved(1100, 720, 120, 90), {}, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    const auto fitted = shell::fit_to_work_area(c.saved, c.areas, kMin, kDefault);
    EXPECT_EQ(fitted.size, c.size);
    EXPECT_EQ(fitted.position, c.position);
  }
}

TEST(WindowState, UnreadableNumbersKeepTheDefaults) {
  // 1e300 and 99999999999 do not fit an int, "700" is a string, null is no number, and 1 is no
  // bool; each of these leaves its field at the default.
  const auto g = shell::geometry_from_json(shell::Json::parse(
      R"({"width": 1e300, "height": "700", "x": 99999999999, "y": null, "maximized": 1, "decorated": false})"));
  EXPECT_EQ(g.width, 0);
  EXPECT_EQ(g.height, 0);
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
  EXPECT_FALSE(g.maximized);
  EXPECT_FALSE(g.decorated);
}

namespace fs = std::filesystem;
using sonavel::testing::LogCapture;
using sonavel::testing::TempDir;

TEST(WindowStateFile, WhatIsNoStateFileGivesTheDefaultsAtOnceWithALogLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "(a FIFO)"},
      {"link to a fifo",
       [&](const fs::path& p) {
         ASSERT_EQ(::mkfifo((dir / "elsewhere").c_str(), 0600), 0);
         fs::create_symlink(dir / "elsewhere", p);
       },
       "(a FIFO)"},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "(a folder)"},
      {"100 MB",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"main":{"width":1000}})";
         // The file is sparse: valid JSON at the start, then zeros up to 100 MB. The loader must
         // turn it away by its size, and the count of bytes read below checks that it never read
         // the whole file.
         fs::resize_file(p, 100'000'000);
       },
       "(the file is larger than 1048576 bytes)"},
      {"not json", [](const fs::path& p) { std::ofstream(p) << "{\"main\": "; }, "holds no window states"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so what one case leaves behind cannot change the next.
    const fs::path file = dir / c.name / ".window-state.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    LogCapture log;
    std::uint64_t bytes_read = 0;
    // The byte counter is per thread, so it is read before and after the load on the same thread
    // that does the load.
    auto load = std::async(std::launch::async, [&] {
      const auto before = sonavel::testing::bytes_read_by_thread();
      auto states = shell::load_window_states(file);
      bytes_read = sonavel::testing::bytes_read_by_thread() - before;
      return states;
    });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      for (const fs::path& fifo : {file, dir / "elsewhere"}) {
        // A non-blocking open for writing only succeeds when a reader is waiting, and it lets that
        // reader's open return; the close then gives the reader end of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the start would hang on " << c.name;
      continue;
    }
    EXPECT_TRUE(load.get().empty());
    // The limit leaves some room above 1048576 bytes.
    EXPECT_LE(bytes_read, 1100000u);  // never more than the 1 MiB limit
    const auto lines = log.messages("shell::window_state");
    if (lines.size() != 1u) {
      ADD_FAILURE() << "expected one log line, got " << lines.size();
      continue;
    }
    EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the windows keep their default size and place"), std::string::npos) << lines[0];
  }
}

shell::WindowStates states_of_width(int width) {
  shell::WindowStates states;
  // The main window plus 200 others makes the 201 entries the later tests expect.
  states["main"] = {width, 600, 10, 20, 10, 20, false, true, true, false};
  // Long enough that a torn or interleaved write shows.
  for (int i = 0; i < 200; ++i) states["window " + std::to_string(i)] = {width, width, i, i, i, i, false, true, true, false};
  return states;
}

// Waits up to `limit` for `done`; when it has not come, reads from the FIFO at
// `fifo` until it does, so that a writer stuck on it goes on (and the test fails
// rather than hangs). True when no help was needed.
template <class T>
bool ready_without_help(std::future<T>& done, const fs::path& fifo, std::chrono::seconds limit) {
  if (done.wait_for(limit) == std::future_status::ready) return true;
  // The read end is opened non-blocking so this open returns even with no writer. Opening it
  // releases a writer waiting in open, and each read drains the pipe so a writer blocked on a full
  // pipe goes on.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char buffer[65536];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (fd >= 0) (void)!::read(fd, buffer, sizeof buffer);
  }
  if (fd >= 0) ::close(fd);
  return false;
}

TEST(WindowStateFile, ASaveNeverUsesAFixedTemporaryName) {
  TempDir dir;
  const fs::path file = dir / "app" / ".window-state.json";
  fs::create_directories(file.parent_path());
  // A FIFO where a fixed temporary name would point: the save neither waits on it nor
  // puts it in the file's place.
  const fs::path fixed = dir / "app/.window-state.json.tmp";
  ASSERT_EQ(::mkfifo(fixed.c_str(), 0600), 0);
  auto save = std::async(std::launch::async, [&] { return shell::save_window_states(file, states_of_width(1200)); });
  ASSERT_TRUE(ready_without_help(save, fixed, std::chrono::seconds(10))) << "the save blocked on a FIFO";
  EXPECT_EQ(save.get(), std::error_code());
  // The FIFO is still there and the directory holds only it and the state file, so the save
  // neither took the FIFO's name nor left a temporary file of its own.
  EXPECT_TRUE(fs::is_fifo(fixed));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(shell::load_window_states(file).size(), 201u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".window-state.json", ".window-state.json.tmp"}));
}

TEST(WindowStateFile, WritersAtOnceNeverClobberEachOther) {
  // A second instance exiting as the first does, many times over: every save
  // succeeds and the file is always one whole save, with nothing left beside it.
  TempDir dir;
  const fs::path file = dir / "app" / ".window-state.json";
  constexpr int kWriters = 8, kSaves = 40;
  std::vector<std::future<int>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      int failures = 0;
      // A non-empty error_code converts to true, so each failed save adds one.
      for (int i = 0; i < kSaves; ++i) failures += shell::save_window_states(file, states_of_width(1000 + w)) ? 1 : 0;
      return failures;
    }));
  }
  for (auto& writer : writers) EXPECT_EQ(writer.get(), 0);
  const auto loaded = shell::load_window_states(file);
  ASSERT_EQ(loaded.size(), 201u);
  // The width tells which writer's save is on disk. Comparing the whole map against that writer's
  // states shows the file is that one save and no mix of several.
  const int width = loaded.at("main").width;
  EXPECT_GE(width, 1000);
  EXPECT_LT(width, 1000 + kWriters);
  EXPECT_EQ(loaded, states_of_width(width));
  // A single entry means no writer left a temporary file beside the state file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
