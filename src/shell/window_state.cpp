/*
 * Converts saved window geometry to and from JSON, reads and writes the per-label map of it in one
 * file, and decides which parts of a saved geometry to apply on the current monitors. A missing,
 * unreadable or malformed file and ill-typed keys all fall back to defaults. fit_to_work_area
 * drops empty work areas, judges size and position separately, picks the monitor holding a corner
 * of the window and fits size and place into that monitor's area.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <system_error>

#include "shell/files.hpp"
#include "shell/log.hpp"

namespace shell {

namespace {

constexpr std::string_view kLogTarget = "shell::window_state";
// The file holds a few hundred bytes per window; anything beyond this is not one.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

}  // namespace

Json to_json(const WindowGeometry& g) {
  return Json{{"width", g.width},         {"height", g.height},       {"x", g.x},
              {"y", g.y},                 {"prev_x", g.prev_x},       {"prev_y", g.prev_y},
              {"maximized", g.maximized}, {"visible", g.visible},     {"decorated", g.decorated},
              {"fullscreen", g.fullscreen}};
}

namespace {
// A key is copied only when its JSON type matches: booleans for bool fields, integers within
// 32-bit range for int fields; "width": 1.5 or "x": 5000000000 leave the default.
template <class T>
void read_key(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else {
    if (it->is_number_integer()) {
      auto v = it->template get<std::int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) out = static_cast<T>(v);
    }
  }
}
}  // namespace

WindowGeometry geometry_from_json(const Json& j) {
  WindowGeometry g;
  if (!j.is_object()) return g;
  read_key(j, "width", g.width);
  read_key(j, "height", g.height);
  read_key(j, "x", g.x);
  read_key(j, "y", g.y);
  read_key(j, "prev_x", g.prev_x);
  read_key(j, "prev_y", g.prev_y);
  read_key(j, "maximized", g.maximized);
  read_key(j, "visible", g.visible);
  read_key(j, "decorated", g.decorated);
  read_key(j, "fullscreen", g.fullscreen);
  return g;
}

namespace {

// No screen is larger than this in either direction (X11's own limit on window
// sizes and coordinates).
constexpr int kLargestExtent = 32767;

bool believable_size(int width, int height) {
  return width > 0 && height > 0 && width <= kLargestExtent && height <= kLargestExtent;
}

bool believable_position(int x, int y) {
  return x >= -kLargestExtent && x <= kLargestExtent && y >= -kLargestExtent && y <= kLargestExtent;
}

bool contains(const Rect& r, long long x, long long y) {
  // The far edges are computed in long long so x + width cannot overflow int; the right and bottom
  // edges lie outside the rectangle.
  return x >= r.x && x < static_cast<long long>(r.x) + r.width && y >= r.y && y < static_cast<long long>(r.y) + r.height;
}

// Keeps [start, start + length) inside [low, low + room) where it fits; a longer
// span starts at `low`.
int fit_span(int start, int length, int low, int room) {
  // A span longer than the room makes room - length negative, so high drops to low; start 1900,
  // length 400, low 0, room 1920 gives high 1520 and the span moves to 1520.
  const int high = low + std::max(room - length, 0);
  return std::clamp(start, low, high);
}

}  // namespace

RestoredGeometry fit_to_work_area(const WindowGeometry& saved, const std::vector<Rect>& work_areas,
                                  std::pair<int, int> min_size, std::pair<int, int> default_size) {
  RestoredGeometry out;
  std::vector<Rect> areas;
  for (const auto& a : work_areas)
    if (a.width > 0 && a.height > 0) areas.push_back(a);
  // With no usable work area nothing is restored.
  if (areas.empty()) return out;

  const bool size_ok = believable_size(saved.width, saved.height);
  const bool position_ok = believable_position(saved.x, saved.y);
  // An unbelievable size falls back to default_size, which is still used for the corners and for
  // fitting the position.
  const int width = size_ok ? saved.width : default_size.first;
  const int height = size_ok ? saved.height : default_size.second;

  // The monitor the window was on: the first whose area holds one of its corners.
  const Rect* home = nullptr;
  if (position_ok) {
    const long long xs[] = {saved.x, static_cast<long long>(saved.x) + width};
    const long long ys[] = {saved.y, static_cast<long long>(saved.y) + height};
    for (const auto& a : areas) {
      for (long long x : xs)
        for (long long y : ys)
          if (!home && contains(a, x, y)) home = &a;
    }
  }
  // Without a home monitor the primary area bounds the size only; no position is restored.
  const Rect& area = home ? *home : areas.front();

  int fitted_width = width, fitted_height = height;
  if (size_ok) {
    // The upper bound is raised to the minimum when the area is smaller, keeping std::clamp's low
    // <= high; width 3000 on a 1920-wide area with a 400 minimum gives 1920.
    fitted_width = std::clamp(saved.width, min_size.first, std::max(min_size.first, area.width));
    fitted_height = std::clamp(saved.height, min_size.second, std::max(min_size.second, area.height));
    out.size = std::pair{fitted_width, fitted_height};
  }
  if (home) {
    out.position = std::pair{fit_span(saved.x, fitted_width, area.x, area.width),
                             fit_span(saved.y, fitted_height, area.y, area.height)};
  }
  return out;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  const auto read = files::read_small_file(file, kMaxStateFileBytes);
  using Status = files::ReadResult::Status;
  if (read.status == Status::Missing) return states;
  if (read.status != Status::Read) {
    log::warn(kLogTarget, "{:?} is not used ({}): the windows keep their default size and place", file.string(),
              read.reason);
    return states;
  }
  // Parsing without exceptions yields a discarded value for malformed text, which fails the object
  // check.
  Json j = Json::parse(read.bytes, nullptr, false);
  if (!j.is_object()) {
    log::warn(kLogTarget, "{:?} holds no window states: the windows keep their default size and place", file.string());
    return states;
  }
  for (const auto& [label, value] : j.items()) {
    // Values that are not objects are skipped; the other labels still load.
    if (value.is_object()) states[label] = geometry_from_json(value);
  }
  return states;
}

std::error_code save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  Json j = Json::object();
  for (const auto& [label, g] : states) j[label] = to_json(g);
  return files::write_file_atomically(file, j.dump());
}

}  // namespace shell
