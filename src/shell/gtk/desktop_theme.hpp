#pragma once
// Follows the desktop's light or dark preference while the program runs.
//
// Two sources, the first that has an opinion wins:
//   1. the desktop portal's "color-scheme" of the "org.freedesktop.appearance"
//      namespace (org.freedesktop.portal.Settings; 1 dark, 2 light, 0 none), read
//      at start and followed through its SettingChanged signal;
//   2. GTK's settings: a theme name ending in "-dark" (or ":dark"), or the dark
//      preference as the desktop gave it (not as the program itself sets it to
//      draw a window's chosen theme).
// The owner is told each time the resulting preference changes.
#include <functional>
#include <optional>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace shell::gtk {

class DesktopTheme {
 public:
  // [main] Starts following; `on_change` runs on the main thread with the new preference.
  explicit DesktopTheme(std::function<void(bool dark)> on_change);
  ~DesktopTheme();
  DesktopTheme(const DesktopTheme&) = delete;
  DesktopTheme& operator=(const DesktopTheme&) = delete;

  bool prefers_dark() const { return dark_; }

  // [main] Sets GTK's dark preference for the program's own drawing, without taking
  // it for a change of the desktop's.
  static void apply_to_settings(GtkSettings* settings, bool dark);

 private:
  static void on_settings_notify(GObject*, GParamSpec* spec, gpointer self);
  static void on_portal_signal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                               const char* signal, GVariant* parameters, gpointer self);
  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer self);
  void take_portal_value(GVariant* value);
  void update();

  std::function<void(bool)> on_change_;
  GtkSettings* settings_ = nullptr;
  bool desktop_prefer_dark_ = false;  // the desktop's own value of GTK's dark preference
  std::optional<bool> portal_;        // the portal's preference, when it states one
  bool dark_ = false;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace shell::gtk
