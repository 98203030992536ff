#pragma once
// Saved window geometry per window label, kept in one JSON file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/json.hpp"

namespace shell {

// Which parts of the state are saved and restored, one bit each.
namespace state_flags {
inline constexpr std::uint32_t Size = 1u << 0;
inline constexpr std::uint32_t Position = 1u << 1;
inline constexpr std::uint32_t Maximized = 1u << 2;
inline constexpr std::uint32_t Visible = 1u << 3;
inline constexpr std::uint32_t Decorations = 1u << 4;
inline constexpr std::uint32_t Fullscreen = 1u << 5;
}  // namespace state_flags

struct WindowGeometry {
  int width = 0, height = 0;  // inner size, logical pixels
  int x = 0, y = 0;           // outer position
  int prev_x = 0, prev_y = 0; // position before the window was last maximised
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// What of a saved geometry to apply when a window is created: a size and a position,
// each absent when the window keeps its own (its default size; the desktop's
// placement).
struct RestoredGeometry {
  std::optional<std::pair<int, int>> size;      // inner width, height
  std::optional<std::pair<int, int>> position;  // outer x, y
};

// Fits a saved geometry to the desktop as it is now. `work_areas` are the monitors'
// work areas, the primary one first. Sizes beyond any screen or below one pixel,
// and coordinates beyond any screen, are not restored; a believable size is clamped
// to the work area of the monitor the window was on (never below `min_size`), and a
// position is restored only when a corner of the window lies on a monitor, moved so
// the window lies inside that monitor's work area. `default_size` is the size the
// window keeps when the saved one is not restored.
RestoredGeometry fit_to_work_area(const WindowGeometry& saved, const std::vector<Rect>& work_areas,
                                  std::pair<int, int> min_size, std::pair<int, int> default_size);

Json to_json(const WindowGeometry& g);
// Missing or ill-typed keys keep the defaults.
WindowGeometry geometry_from_json(const Json& j);

// Reads the states without ever blocking (`files::read_small_file`, at most 1 MiB).
// A file that is missing gives no states; one that cannot be used (not a regular
// file, too large, unreadable, malformed) gives none either, with a log line.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes the states atomically (`files::write_file_atomically`).
std::error_code save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace shell
