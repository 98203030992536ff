#include "shell/window_state.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Rect;
using shell::WindowGeometry;
using Pair = std::optional<std::pair<int, int>>;

const std::pair<int, int> kMin{900, 550};
const std::pair<int, int> kDefault{900, 550};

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
  const auto g = shell::geometry_from_json(shell::Json::parse(
      R"({"width": 1e300, "height": "700", "x": 99999999999, "y": null, "maximized": 1, "decorated": false})"));
  EXPECT_EQ(g.width, 0);
  EXPECT_EQ(g.height, 0);
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
  EXPECT_FALSE(g.maximized);
  EXPECT_FALSE(g.decorated);
}

}  // namespace
