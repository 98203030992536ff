/*
 * Builds two plugins. The single-instance one only forwards to GtkApp. In the window-state one,
 * one shared keeper is captured by all three hooks: setup finds the file, removes interrupted
 * saves and loads the states; each WebWindow that becomes ready is restored from its entry, fitted
 * to the current monitors, and gets handlers that record its geometry into the keeper as it
 * changes; on exit the whole map is written.
 */
#include "shell/gtk/plugins.hpp"

#include "shell/files.hpp"
#include "shell/log.hpp"
#include "shell/window_state.hpp"

namespace shell::gtk {

Plugin single_instance_plugin(SecondInstanceCallback on_second_instance) {
  Plugin p;
  p.name = "single-instance";
  p.setup = [cb = std::move(on_second_instance)](App& app) mutable {
    return GtkApp::from(app).claim_single_instance(std::move(cb));
  };
  return p;
}

std::filesystem::path window_state_dir(const AppContext& context) {
  return std::filesystem::path(g_get_user_config_dir()) / context.identity.identifier;
}

namespace {

// Main thread only.
struct WindowStateKeeper {
  std::uint32_t flags = 0;
  std::string file_name;
  std::filesystem::path file;
  WindowStates states;
};

struct Tracked {
  std::shared_ptr<WindowStateKeeper> keeper;
  std::string label;
};

// The monitors' work areas, the primary monitor's first.
std::vector<Rect> work_areas() {
  std::vector<Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle a;
    gdk_monitor_get_workarea(monitor, &a);
    Rect r{a.x, a.y, a.width, a.height};
    // With no primary monitor, nothing matches and the areas stay in monitor index order.
    if (monitor == primary) areas.insert(areas.begin(), r);
    else areas.push_back(r);
  }
  return areas;
}

void restore(WebWindow& window, const WindowGeometry& g, std::uint32_t flags) {
  GtkWindow* w = window.gtk_window();
  // A saved size or position that does not fit today's monitors (another monitor,
  // or a damaged file) is fitted to them: a huge window would never be shown.
  const auto fitted = fit_to_work_area(g, work_areas(), window.min_size(), window.start_size());
  if ((flags & state_flags::Size) && fitted.size) {
    const auto [width, height] = *fitted.size;
    // Before the window is mapped the default size is what counts; resize covers both.
    gtk_window_set_default_size(w, width, height);
    gtk_window_resize(w, width, height);
  }
  if ((flags & state_flags::Position) && fitted.position) gtk_window_move(w, fitted.position->first, fitted.position->second);
  if (flags & state_flags::Decorations) gtk_window_set_decorated(w, g.decorated);
  // Maximize and fullscreen come after size and position, so the normal size stays the one to
  // return to.
  if ((flags & state_flags::Maximized) && g.maximized) gtk_window_maximize(w);
  if ((flags & state_flags::Fullscreen) && g.fullscreen) gtk_window_fullscreen(w);
  if (flags & state_flags::Visible) {
    if (g.visible) window.show();
    else window.hide();
  }
}

void record(const Tracked& t, GtkWindow* w, std::optional<GdkWindowState> state) {
  // operator[] makes an entry on the first change, so a window with no saved state starts being
  // recorded too.
  auto& g = t.keeper->states[t.label];
  // A configure event passes no state, which keeps the maximized and fullscreen flags set by the
  // last window-state event.
  if (state) {
    g.maximized = *state & GDK_WINDOW_STATE_MAXIMIZED;
    g.fullscreen = *state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  g.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  g.decorated = gtk_window_get_decorated(w);
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  g.x = x;
  g.y = y;
  // The size and previous position are kept only while the window is neither maximized nor
  // fullscreen: maximizing an 800x600 window leaves 800x600 saved rather than the screen's size.
  if (!g.maximized && !g.fullscreen) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    g.width = width;
    g.height = height;
    g.prev_x = x;
    g.prev_y = y;
  }
}

}  // namespace

Plugin window_state_plugin(std::string file_name, std::uint32_t flags) {
  auto keeper = std::make_shared<WindowStateKeeper>();
  keeper->flags = flags;
  keeper->file_name = std::move(file_name);
  Plugin p;
  p.name = "window-state";
  p.setup = [keeper](App& app) -> std::expected<void, std::string> {
    keeper->file = window_state_dir(app.context()) / keeper->file_name;
    files::remove_interrupted_saves(keeper->file);
    keeper->states = load_window_states(keeper->file);
    return {};
  };
  p.on_window_ready = [keeper](Window& window) {
    auto* web = dynamic_cast<WebWindow*>(&window);
    if (!web) return;
    if (auto it = keeper->states.find(window.label()); it != keeper->states.end()) {
      restore(*web, it->second, keeper->flags);
    }
    // Both handlers share this pointer; only the configure-event connection frees it, when that
    // connection is destroyed with the window.
    auto* tracked = new Tracked{keeper, window.label()};
    auto free_tracked = [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); };
    g_signal_connect_data(web->gtk_window(), "configure-event", signal_handler(+[](GtkWidget* w, GdkEvent*, gpointer data) {
                            record(*static_cast<Tracked*>(data), GTK_WINDOW(w), std::nullopt);
                            return FALSE;
                          }),
                          tracked, free_tracked, GConnectFlags{});
    g_signal_connect(web->gtk_window(), "window-state-event",
                     signal_handler(+[](GtkWidget* w, GdkEventWindowState* e, gpointer data) {
                       record(*static_cast<Tracked*>(data), GTK_WINDOW(w), e->new_window_state);
                       return FALSE;
                     }),
                     tracked);
  };
  p.on_run_event = [keeper](App&, RunEvent event) {
    // The path is empty only when setup has not run, so there is nothing loaded to write.
    if (event != RunEvent::Exit || keeper->file.empty()) return;
    if (auto error = save_window_states(keeper->file, keeper->states)) {
      log::error("shell::window_state", "cannot write {:?}: {}", keeper->file.string(), error.message());
    }
  };
  return p;
}

}  // namespace shell::gtk
