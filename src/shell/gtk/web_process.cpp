// When the web process of a window ends on its own (a crash, the memory limit, a
// kill), the page is gone and the window shows nothing. The window logs it and
// reloads the page, at most a few times a minute so a page that brings its process
// down at once does not loop. Past that the user decides: a message says the page
// stopped working and where the log is, and offers to reload it (with a fresh count)
// or to quit.
#include <chrono>
#include <memory>

#include "shell/gtk/gtk_app.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "shell/rate_limit.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kTarget = "shell::gtk";
constexpr std::size_t kReloadsPerWindow = 3;
constexpr auto kReloadWindow = std::chrono::seconds(60);

enum Choice { kReload = 0, kQuit = 1 };

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
  }
  return "ended";
}

// [main] One window's watch. Shared with the message while it is up, which may
// outlive the window.
struct Watch {
  Watch(App& app_, std::string label_, WebKitWebView* view) : app(app_), label(std::move(label_)) {
    g_weak_ref_init(&this->view, view);
  }
  ~Watch() { g_weak_ref_clear(&view); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  App& app;
  std::string label;
  GWeakRef view;
  RateLimit reloads{kReloadsPerWindow, kReloadWindow};
  bool asking = false;  // the message is up
};

MessageDialogOptions stopped_message(App& app) {
  MessageDialogOptions dialog;
  dialog.kind = MessageKind::Error;  // titled with the program's name
  dialog.message = fmt::format("The page stopped working: its process ended {} times within {} seconds.",
                               kReloadsPerWindow + 1, kReloadWindow.count());
  if (auto file = app.try_state<LogFile>()) dialog.message += fmt::format("\n\nThe log may tell why: {}", file->path.string());
  dialog.buttons = {"Reload", "Quit"};
  dialog.default_button = kReload;
  return dialog;
}

void reload(Watch& watch) {
  if (WebKitWebView* view = WEBKIT_WEB_VIEW(g_weak_ref_get(&watch.view))) {
    webkit_web_view_reload(view);
    g_object_unref(view);
  }
}

// The user's answer. Closing the message without a choice reloads too: a window
// whose page is gone is of no use, and quitting takes a deliberate choice.
void on_choice(const std::shared_ptr<Watch>& watch, int choice) {
  watch->asking = false;
  if (choice == kQuit) {
    log::info(kTarget, "Quitting at the user's request after the page of window {} stopped working", watch->label);
    watch->app.exit(0);
    return;
  }
  log::info(kTarget, "Reloading the page of window {} at the user's request", watch->label);
  watch->reloads = RateLimit{kReloadsPerWindow, kReloadWindow};
  reload(*watch);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto& watch = *static_cast<std::shared_ptr<Watch>*>(data);
  // The program ended it itself (closing the window): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (watch->asking) {
    // One message at a time: its answer decides for this end too.
    log::error(kTarget, "The web process of window {} {} again while the user is asked what to do", watch->label,
               reason_text(reason));
    return;
  }
  if (watch->reloads.try_take(RateLimit::Clock::now())) {
    log::error(kTarget, "The web process of window {} {}; reloading the page", watch->label, reason_text(reason));
    webkit_web_view_reload(view);
    return;
  }
  log::error(kTarget, "The web process of window {} {} again; it ended {} times within {} s, so the page is not reloaded",
             watch->label, reason_text(reason), kReloadsPerWindow + 1, kReloadWindow.count());
  // Not waited for here: the message is shown from the main loop, which goes on
  // drawing the window meanwhile.
  watch->asking = true;
  watch->app.message_dialog(stopped_message(watch->app), [watch](int choice) { on_choice(watch, choice); });
}

}  // namespace

void reload_after_web_process_end(App& app, WebWindow& window) {
  auto* watch = new std::shared_ptr<Watch>(std::make_shared<Watch>(app, window.label(), window.webview()));
  g_signal_connect_data(window.webview(), "web-process-terminated", G_CALLBACK(on_terminated), watch,
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Watch>*>(data); },
                        GConnectFlags{});
}

}  // namespace shell::gtk
