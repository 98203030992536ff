// The core facilities without a window of their own: app, event, path, os, process.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/log.hpp"

namespace shell::gtk {

namespace {

// Log target for this file's messages.
constexpr std::string_view kTarget = "shell::facility";
// The version of this shell, reported to the page beside the application's own.
constexpr std::string_view kShellVersion = "1.0.0";

// Wraps a handler as a Sync command, the mode of every command in this file.
Command sync(std::function<InvokeResult(Invocation&)> run) { return Command{CommandMode::Sync, std::move(run)}; }

}  // namespace

// An absent `label` falls back to the calling window's label; a label of the wrong type answers
// the argument error, and an unknown one answers, for example, "window not found: prefs".
std::expected<Window*, Json> target_window(Invocation& inv, std::string_view key) {
  auto label = inv.arg<std::optional<std::string>>(key);
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->value_or(inv.request().window_label);
  if (Window* window = inv.app().window(name)) return window;
  return std::unexpected(Json(fmt::format("window not found: {}", name)));
}

// Null for any window that is not a WebWindow.
WebWindow* as_web_window(Window* window) { return dynamic_cast<WebWindow*>(window); }

Plugin app_facility() {
  Plugin p;
  p.name = "app";
  p.commands["version"] = sync([](Invocation& inv) -> InvokeResult { return Json(inv.app().context().identity.version); });
  p.commands["shell_version"] = sync([](Invocation&) -> InvokeResult { return Json(std::string(kShellVersion)); });
  p.commands["name"] = sync([](Invocation& inv) -> InvokeResult { return Json(inv.app().context().identity.product_name); });
  p.commands["identifier"] =
      sync([](Invocation& inv) -> InvokeResult { return Json(inv.app().context().identity.identifier); });
  // Not installed from a package the program knows of.
  p.commands["bundle_type"] = sync([](Invocation&) -> InvokeResult { return Json(nullptr); });
  p.commands["supports_multiple_windows"] = sync([](Invocation&) -> InvokeResult { return Json(true); });
  add_unsupported(p, {"register_listener", "remove_listener"});
  return p;
}

// The counter sits behind a shared_ptr, so every copy of the listen handler draws from one
// sequence; fetch_add hands out the old value, so ids run 1, 2, 3 and none repeats.
Plugin event_facility() {
  // Events reach every page through the bridge script, which keeps the page's own
  // handlers; the native side only hands out listener ids and relays page events.
  auto next_id = std::make_shared<std::atomic<std::int64_t>>(1);
  Plugin p;
  p.name = "event";
  p.commands["listen"] = sync([next_id](Invocation& inv) -> InvokeResult {
    auto event = inv.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    // The event name is only checked for presence and type; nothing is recorded for it.
    return Json(next_id->fetch_add(1));
  });
  // Only `event` is checked; `eventId` is never read, since no listener is held natively.
  p.commands["unlisten"] = sync([](Invocation& inv) -> InvokeResult {
    auto event = inv.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    return Json(nullptr);
  });
  auto emit = [](Invocation& inv) -> InvokeResult {
    auto event = inv.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    auto payload = inv.args().find("payload");
    // A missing payload is sent as null.
    inv.app().emit(*event, payload == inv.args().end() ? Json(nullptr) : *payload);
    return Json(nullptr);
  };
  p.commands["emit"] = sync(emit);
  // One page per window, and events go to every page: emitting to a target is emitting.
  p.commands["emit_to"] = sync(emit);
  return p;
}

Plugin path_facility() {
  namespace fs = std::filesystem;
  Plugin p;
  p.name = "path";
  // Turns a function of one path into a command that reads the `path` argument.
  auto one_path = [](auto&& f) {
    return sync([f](Invocation& inv) -> InvokeResult {
      auto path = inv.arg<std::string>("path");
      if (!path) return std::unexpected(path.error());
      return f(fs::path(*path));
    });
  };
  // A trailing slash is dropped first: "/music/album/" has no filename, so its parent
  // "/music/album" is used and the answer is "album".
  p.commands["basename"] = one_path([](const fs::path& path) -> InvokeResult {
    auto trimmed = path.has_filename() ? path : path.parent_path();
    return Json(trimmed.filename().string());
  });
  // Same trimming as basename: "/music/album/" answers "/music".
  p.commands["dirname"] = one_path([](const fs::path& path) -> InvokeResult {
    auto trimmed = path.has_filename() ? path : path.parent_path();
    return Json(trimmed.parent_path().string());
  });
  p.commands["extname"] = one_path([](const fs::path& path) -> InvokeResult {
    auto ext = path.extension().string();
    // The leading dot is removed: "song.flac" answers "flac", and "README" answers "".
    return Json(ext.empty() ? ext : ext.substr(1));
  });
  p.commands["is_absolute"] = one_path([](const fs::path& path) -> InvokeResult { return Json(path.is_absolute()); });
  p.commands["normalize"] =
      one_path([](const fs::path& path) -> InvokeResult { return Json(path.lexically_normal().string()); });
  // resolve starts from the working directory and join from nothing. Because /= replaces the path
  // on an absolute part, ["a", "/b"] gives "/b"; normalizing then folds "..", so ["a", "../b"]
  // joins to "b".
  auto join = [](bool absolute) {
    return sync([absolute](Invocation& inv) -> InvokeResult {
      auto paths = inv.arg<std::vector<std::string>>("paths");
      if (!paths) return std::unexpected(paths.error());
      fs::path out = absolute ? fs::current_path() : fs::path();
      for (const auto& part : *paths) out /= part;
      return Json(out.lexically_normal().string());
    });
  };
  p.commands["join"] = join(false);
  p.commands["resolve"] = join(true);
  add_unsupported(p, {"resolve_directory"});
  return p;
}

Plugin os_facility() {
  Plugin p;
  p.name = "os";
  p.commands["os_type"] = sync([](Invocation&) -> InvokeResult { return Json("linux"); });
  return p;
}

Plugin process_facility() {
  Plugin p;
  p.name = "process";
  p.commands["restart"] = sync([](Invocation& inv) -> InvokeResult {
    // The program replaces itself with a fresh start of the same binary and command
    // line; its session-bus name goes with the old image, so the new one runs as the
    // first instance again.
    std::vector<std::string> args;
    if (auto* app = dynamic_cast<GtkApp*>(&inv.app())) args = app->args();
    // The command line comes from /proc/self/cmdline, split on its NUL bytes. The trailing NUL
    // ends the loop without adding an empty argument: "prog\0-x\0" gives "prog" and "-x".
    if (args.empty()) {
      std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
      std::string all{std::istreambuf_iterator<char>(cmdline), {}};
      for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
      }
    }
    // argv points into the strings of `args`, which must stay alive until execv; execv needs the
    // final null entry.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    log::info(kTarget, "Restarting");
    // exec discards unflushed stdio buffers, so pending output is written out first.
    std::fflush(nullptr);
    // /proc/self/exe names the binary that is running. execv returns only on failure, with errno
    // set.
    execv("/proc/self/exe", argv.data());
    return std::unexpected(Json(fmt::format("failed to restart: {}", std::strerror(errno))));
  });
  add_unsupported(p, {"exit"});
  return p;
}

std::vector<Plugin> core_facilities() {
  // The six core facilities, in the order they are registered.
  return {app_facility(), event_facility(), menu_facility(), path_facility(), resources_facility(), window_facility()};
}

// Keep this order in step with the header's promise of registration order.
std::vector<Plugin> page_facilities() {
  return {clipboard_facility(),    dialog_facility(), fs_facility(),   opener_facility(), os_facility(),
          notification_facility(), shell_facility(),  asset_protocol_facility()};
}

}  // namespace shell::gtk
