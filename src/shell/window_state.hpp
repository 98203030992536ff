#pragma once
// Saved window geometry per window label, kept in one JSON file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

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
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

Json to_json(const WindowGeometry& g);
// Missing or ill-typed keys keep the defaults.
WindowGeometry geometry_from_json(const Json& j);

// An unreadable or malformed file gives no states.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes through a temporary file so a crash never leaves a half-written file.
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace shell
