#pragma once
// Helpers shared by the facility plugins.
#include <future>
#include <initializer_list>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace shell::gtk {

class WebWindow;

inline Json error_text(std::string text) { return Json(std::move(text)); }

// Answers every listed command of `plugin` with "<key> is not supported".
inline void add_unsupported(Plugin& plugin, std::initializer_list<std::string_view> commands) {
  for (auto command : commands) {
    std::string text = fmt::format("{} is not supported", command_key(plugin.name, command));
    plugin.commands[std::string(command)] =
        Command{CommandMode::Sync, [text](Invocation&) -> InvokeResult { return std::unexpected(Json(text)); }};
  }
}

// The window named by the `label` argument, or the calling window. [main]
std::expected<Window*, Json> target_window(Invocation& inv, std::string_view key = "label");

// The toolkit window behind `window`, when it is one (not in display-free tests).
WebWindow* as_web_window(Window* window);

// Runs `start` (which must call the given completion exactly once, from any thread)
// and waits for its value. For Async commands only.
template <class T, class Start>
T wait_for(Start&& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  return future.get();
}

}  // namespace shell::gtk

namespace shell::gtk {
// Parts of the core facilities, defined in their own files.
Plugin app_facility();
Plugin event_facility();
Plugin menu_facility();
Plugin path_facility();
Plugin resources_facility();
Plugin window_facility();
}  // namespace shell::gtk

#include <glib.h>

namespace shell::gtk {
// Calls a method on the session bus and waits for the answer (at most 10 s). Takes
// the floating `parameters`; the caller owns the returned reply. For Async commands.
std::expected<GVariant*, std::string> session_bus_call(const char* bus_name, const char* object_path,
                                                       const char* interface, const char* method,
                                                       GVariant* parameters, const GVariantType* reply_type);
}  // namespace shell::gtk

namespace shell::gtk {
// True when `url` lies on `origin` ("scheme://host[:port]").
bool same_origin(std::string_view url, std::string_view origin);
}  // namespace shell::gtk
