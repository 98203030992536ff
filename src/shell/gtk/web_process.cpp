// When the web process of a window ends on its own (a crash, the memory limit, a
// kill), the page is gone and the window shows nothing. The window logs it and
// reloads the page, at most a few times a minute so a page that brings its process
// down at once does not loop.
#include <chrono>
#include <memory>

#include "shell/gtk/gtk_app.hpp"
#include "shell/log.hpp"
#include "shell/rate_limit.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kTarget = "shell::gtk";
constexpr std::size_t kReloadsPerWindow = 3;
constexpr auto kReloadWindow = std::chrono::seconds(60);

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}

struct Watch {
  std::string label;
  RateLimit reloads{kReloadsPerWindow, kReloadWindow};
};

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // The program ended it itself (closing the window): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (!watch->reloads.try_take(RateLimit::Clock::now())) {
    log::error(kTarget, "The web process of window {} {} again; it ended {} times within {} s, so the page is not reloaded",
               watch->label, reason_text(reason), kReloadsPerWindow + 1, kReloadWindow.count());
    return;
  }
  log::error(kTarget, "The web process of window {} {}; reloading the page", watch->label, reason_text(reason));
  webkit_web_view_reload(view);
}

}  // namespace

void reload_after_web_process_end(WebWindow& window) {
  auto* watch = new Watch{window.label()};
  g_signal_connect_data(window.webview(), "web-process-terminated", G_CALLBACK(on_terminated), watch,
                        [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
}

}  // namespace shell::gtk
