// The window facility: the page's questions about its window and the few changes it
// may make (theme, showing, dragging, the drag region's maximise toggle).
#include <gtk/gtk.h>

#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace shell::gtk {

namespace {

// True when GTK's prefer-dark setting is on or the theme name ends in "-dark", ":dark" or "-Dark";
// for example "Adwaita-dark" counts as dark, and a missing settings object counts as light.
bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  return dark || name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("-Dark");
}

// A command on the addressed window, run on the main thread.
Command on_window(std::function<InvokeResult(Window&, Invocation&)> run) {
  // Registered as Sync; target_window resolves the window for the invocation, and its error is
  // returned unchanged when there is none.
  return Command{CommandMode::Sync, [run = std::move(run)](Invocation& inv) -> InvokeResult {
                   auto window = target_window(inv);
                   if (!window) return std::unexpected(window.error());
                   return run(**window, inv);
                 }};
}

// Wraps a read-only accessor: whatever Json it returns becomes the successful answer.
Command query(std::function<Json(Window&)> read) {
  return on_window([read = std::move(read)](Window& w, Invocation&) -> InvokeResult { return read(w); });
}

// Wraps a change with no result; the page receives null once it has run.
Command action(std::function<void(Window&)> act) {
  return on_window([act = std::move(act)](Window& w, Invocation&) -> InvokeResult {
    act(w);
    return Json(nullptr);
  });
}

// Reads from the toolkit window, with a fallback where there is none (display-free use).
Command gtk_query(std::function<Json(GtkWindow*)> read, Json fallback) {
  return query([read = std::move(read), fallback = std::move(fallback)](Window& w) -> Json {
    WebWindow* web = as_web_window(&w);
    // Windows that are not WebWindows, for which as_web_window gives null, get the fallback value
    // without touching GTK.
    return web ? read(web->gtk_window()) : fallback;
  });
}

}  // namespace

Plugin window_facility() {
  Plugin p;
  p.name = "window";
  p.commands["theme"] = on_window([](Window& w, Invocation& inv) -> InvokeResult {
    // An explicit theme set on the window wins; only Theme::None falls through to the desktop's
    // preference, read from the GtkApp when the application is one and from GTK's settings
    // otherwise.
    switch (w.theme()) {
      case Theme::Light: return Json("light");
      case Theme::Dark: return Json("dark");
      case Theme::None: break;
    }
    auto* app = dynamic_cast<GtkApp*>(&inv.app());
    return Json((app ? app->desktop_prefers_dark() : desktop_prefers_dark()) ? "dark" : "light");
  });
  p.commands["set_theme"] = on_window([](Window& w, Invocation& inv) -> InvokeResult {
    auto value = inv.arg<std::optional<std::string>>("value");
    if (!value) return std::unexpected(value.error());
    // A null value resets the window to Theme::None so it follows the desktop again; any string
    // other than "light" or "dark" is refused without changing the theme.
    Theme theme = Theme::None;
    if (*value == "light") theme = Theme::Light;
    else if (*value == "dark") theme = Theme::Dark;
    else if (value->has_value())
      return std::unexpected(Json(invalid_args_text("value", inv.command(), "expected \"light\", \"dark\" or null")));
    w.set_theme(theme);
    return Json(nullptr);
  });
  p.commands["is_minimized"] = query([](Window& w) -> Json { return w.is_minimized(); });
  p.commands["is_focused"] = query([](Window& w) -> Json { return w.is_focused(); });
  p.commands["is_visible"] = query([](Window& w) -> Json { return w.is_visible(); });
  p.commands["is_maximized"] = query([](Window& w) -> Json {
    // Windows without a WebWindow report false for both maximised and fullscreen.
    WebWindow* web = as_web_window(&w);
    return web && web->is_maximized();
  });
  p.commands["is_fullscreen"] = query([](Window& w) -> Json {
    WebWindow* web = as_web_window(&w);
    return web && web->is_fullscreen();
  });
  p.commands["show"] = action([](Window& w) { w.show(); });
  p.commands["start_dragging"] = action([](Window& w) { w.start_dragging(); });
  p.commands["internal_toggle_maximize"] = action([](Window& w) { w.toggle_maximize(); });
  p.commands["is_decorated"] = gtk_query([](GtkWindow* g) -> Json { return bool(gtk_window_get_decorated(g)); }, true);
  p.commands["is_resizable"] = gtk_query([](GtkWindow* g) -> Json { return bool(gtk_window_get_resizable(g)); }, true);
  p.commands["is_closable"] = gtk_query([](GtkWindow* g) -> Json { return bool(gtk_window_get_deletable(g)); }, true);
  // These three give fixed answers whatever the window's state.
  p.commands["is_minimizable"] = query([](Window&) -> Json { return true; });
  // Maximisability follows resizability, so a window that cannot be resized is reported as unable
  // to maximise.
  p.commands["is_maximizable"] = gtk_query([](GtkWindow* g) -> Json { return bool(gtk_window_get_resizable(g)); }, true);
  p.commands["is_always_on_top"] = query([](Window&) -> Json { return false; });
  p.commands["is_enabled"] = query([](Window&) -> Json { return true; });
  p.commands["title"] = gtk_query([](GtkWindow* g) -> Json {
    const char* title = gtk_window_get_title(g);
    return std::string(title ? title : "");
  }, "");
  p.commands["scale_factor"] =
      gtk_query([](GtkWindow* g) -> Json { return gtk_widget_get_scale_factor(GTK_WIDGET(g)); }, 1);
  auto size = [](bool outer) {
    return gtk_query([outer](GtkWindow* g) -> Json {
      // GTK gives sizes in logical units, which are multiplied by the scale factor: an 800 by 600
      // window at scale 2 reports 1600 by 1200.
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(g));
      int width = 0, height = 0;
      // The outer size uses the frame extents, decorations included, only once the widget has a
      // GdkWindow; before that it reports the inner size.
      if (outer && gtk_widget_get_window(GTK_WIDGET(g))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(g)), &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(g, &width, &height);
      }
      return Json{{"width", width * scale}, {"height", height * scale}};
    }, Json{{"width", 0}, {"height", 0}});
  };
  p.commands["inner_size"] = size(false);
  p.commands["outer_size"] = size(true);
  auto position = gtk_query([](GtkWindow* g) -> Json {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(g));
    int x = 0, y = 0;
    gtk_window_get_position(g, &x, &y);
    return Json{{"x", x * scale}, {"y", y * scale}};
  }, Json{{"x", 0}, {"y", 0}});
  // Inner and outer positions share one command, so both report the same GTK position, scaled like
  // the sizes.
  p.commands["inner_position"] = position;
  p.commands["outer_position"] = position;
  p.commands["get_all_windows"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    Json labels = Json::array();
    // Under a GtkApp every open WebWindow is listed; any other App yields at most the calling
    // window's own label.
    if (auto* app = dynamic_cast<GtkApp*>(&inv.app())) {
      for (WebWindow* w : app->web_windows()) labels.push_back(w->label());
    } else if (Window* w = inv.app().window(inv.request().window_label)) {
      labels.push_back(w->label());
    }
    return labels;
  }};
  // These names are handed to add_unsupported instead of being given handlers.
  add_unsupported(p, {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                      "monitor_from_point", "primary_monitor", "scene_identifier"});
  return p;
}

}  // namespace shell::gtk
