/*
 * Keeps a single light-or-dark verdict built from two inputs: the portal's color-scheme, read
 * asynchronously and then followed by D-Bus signal, and GTK's settings, watched through property
 * notifications. Each input only stores its value and calls update(), which recomputes the verdict
 * and calls the owner only when it flips. apply_to_settings shares a counter with the notify
 * handler so that the program's own writes are not taken as the desktop's.
 */
#include "shell/gtk/desktop_theme.hpp"

#include <string>

#include "shell/gtk/gtk_app.hpp"
#include "shell/ipc.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
constexpr const char* kThemeName = "gtk-theme-name";

// Writes of the program's own to GTK's dark preference, which are no news of the desktop.
int own_writes = 0;

// Only the suffix is checked, so "X-dark" counts as dark while "Darkly" does not.
bool dark_theme_name(const std::string& name) {
  return name.ends_with("-dark") || name.ends_with(":dark") || name.ends_with("-Dark");
}

// The portal wraps values in one or more variants.
GVariant* unwrap(GVariant* value) {
  // Taking a reference first lets the loop unref every layer the same way; the caller owns the
  // innermost value that is returned and must unref it.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

}  // namespace

DesktopTheme::DesktopTheme(std::function<void(bool dark)> on_change) : on_change_(std::move(on_change)) {
  settings_ = gtk_settings_get_default();
  if (settings_) {
    g_object_ref(settings_);
    gboolean dark = FALSE;
    g_object_get(settings_, kPreferDark, &dark, nullptr);
    desktop_prefer_dark_ = dark;
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_settings_notify), this);
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(on_settings_notify), this);
  }
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_) {
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kSettingsInterface, "SettingChanged", kPortalPath,
                                                       kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_signal, this,
                                                       nullptr);
    cancellable_ = g_cancellable_new();
    // The subscription is made first, so changes that happen while the Read is pending are not
    // lost.
    g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_portal_read, this);
  }
  // The starting value is not news: only later changes reach the owner.
  auto notify = std::move(on_change_);
  // Example: with a theme named "X-dark", dark_ moves from false to true here without the owner
  // being called.
  update();
  on_change_ = std::move(notify);
}

DesktopTheme::~DesktopTheme() {
  if (cancellable_) {
    // Once cancelled, a pending Read finishes with an error, so on_portal_read returns before it
    // touches the destroyed object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (settings_) {
    // Both notify handlers would otherwise call into a destroyed object.
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
}

void DesktopTheme::apply_to_settings(GtkSettings* settings, bool dark) {
  if (!settings) return;
  // Example: setting dark for a window's chosen theme fires notify while own_writes is 1, so
  // desktop_prefer_dark_ keeps the desktop's value.
  ++own_writes;
  g_object_set(settings, kPreferDark, dark ? TRUE : FALSE, nullptr);
  --own_writes;
}

void DesktopTheme::on_settings_notify(GObject*, GParamSpec* spec, gpointer self) {
  auto* theme = static_cast<DesktopTheme*>(self);
  // A theme-name change skips this and only re-runs update(), which reads the name itself.
  if (std::string(g_param_spec_get_name(spec)) == kPreferDark) {
    if (own_writes > 0) return;
    gboolean dark = FALSE;
    g_object_get(theme->settings_, kPreferDark, &dark, nullptr);
    theme->desktop_prefer_dark_ = dark;
  }
  theme->update();
}

void DesktopTheme::on_portal_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                    GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string(space) == kAppearance && std::string(key) == kColorScheme) {
    static_cast<DesktopTheme*>(self)->take_portal_value(value);
  }
  g_variant_unref(value);
}

void DesktopTheme::on_portal_read(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No portal on this desktop (or we are gone): GTK's settings decide.
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  static_cast<DesktopTheme*>(self)->take_portal_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

// A value that is not a uint32 changes nothing; a uint32 other than 1 or 2 clears portal_ and
// hands the decision back to GTK's settings.
void DesktopTheme::take_portal_value(GVariant* value) {
  GVariant* v = unwrap(value);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) portal_ = true;
    else if (scheme == 2) portal_ = false;
    else portal_.reset();
    update();
  }
  g_variant_unref(v);
}

// The precedence is: GTK's dark preference first, turned dark by a dark theme name, then
// overridden by the portal whenever it states a value. Example: preference false, theme "X-dark"
// and portal 2 give light.
void DesktopTheme::update() {
  bool dark = desktop_prefer_dark_;
  if (settings_) {
    gchar* name = nullptr;
    g_object_get(settings_, kThemeName, &name, nullptr);
    if (name && dark_theme_name(name)) dark = true;
    g_free(name);
  }
  if (portal_) dark = *portal_;
  if (dark == dark_) return;
  dark_ = dark;
  if (on_change_) on_change_(dark);
}

// ------------------------------------------------------------- the application's side

void GtkApp::on_desktop_theme(bool dark) {
  system_prefers_dark_ = dark;
  const std::string script = event_dispatch_script("window://theme-changed", dark ? "dark" : "light");
  for (auto& w : windows_) {
    if (w->theme() != Theme::None) continue;  // a window with a chosen theme keeps it
    w->set_theme(Theme::None);
    w->eval(script);
  }
}

}  // namespace shell::gtk
