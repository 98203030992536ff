#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace shell {

Json to_json(const WindowGeometry& g) {
  return Json{{"width", g.width},         {"height", g.height},       {"x", g.x},
              {"y", g.y},                 {"prev_x", g.prev_x},       {"prev_y", g.prev_y},
              {"maximized", g.maximized}, {"visible", g.visible},     {"decorated", g.decorated},
              {"fullscreen", g.fullscreen}};
}

namespace {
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

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return states;
  for (const auto& [label, value] : j.items()) {
    if (value.is_object()) states[label] = geometry_from_json(value);
  }
  return states;
}

bool save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  Json j = Json::object();
  for (const auto& [label, g] : states) j[label] = to_json(g);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << j.dump();
    if (!out.flush()) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace shell
