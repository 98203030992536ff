#include "shell/gtk/drag_drop.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "shell/drop.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/ipc.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kUriList = "text/uri-list";

// The state of one web view's drop site. [main]
struct DropSite {
  DropSite(App& app, WebWindow& window) : app(app), window(window) {}
  App& app;
  WebWindow& window;
  bool alive = true;                  // false once the view is destroyed
  GdkDragContext* drag = nullptr;     // the drag from another program over the view (ref held)
  std::vector<GdkDragContext*> awaited;  // drags whose URI list we asked for and still wait for (refs held)
  bool entered = false;               // "enter" sent for `drag`
  bool dropped = false;               // dropped before its URI list arrived
  std::vector<std::string> paths;
  int x = 0, y = 0;
  guint leave_source = 0;
};

void set_ref(GdkDragContext*& slot, GdkDragContext* value) {
  if (value) g_object_ref(value);
  if (slot) g_object_unref(slot);
  slot = value;
}

void cancel_leave(DropSite& site) {
  if (site.leave_source) g_source_remove(site.leave_source);
  site.leave_source = 0;
}

void reset(DropSite& site) {
  cancel_leave(site);
  set_ref(site.drag, nullptr);
  site.entered = site.dropped = false;
  site.paths.clear();
}

void emit(DropSite& site, std::string_view event, const Json& payload) {
  site.window.eval(event_dispatch_script(event, payload));
}

Json position(const DropSite& site) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(site.window.webview()));
  return Json{{"x", site.x * scale}, {"y", site.y * scale}};
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Admits the paths to the file-system facility before the page hears of them.
void finish_drop(DropSite& site, guint time) {
  if (auto dropped = site.app.try_state<DroppedPaths>()) dropped->admit(site.window.label(), site.paths);
  emit(site, kDragDropEvent, Json{{"paths", site.paths}, {"position", position(site)}});
  gtk_drag_finish(site.drag, !site.paths.empty(), FALSE, time);
  reset(site);
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& site = *static_cast<DropSite*>(data);
  if (!site.alive || gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
  cancel_leave(site);  // back over the view before the leave was sent
  site.x = x;
  site.y = y;
  if (site.drag != context) {
    reset(site);
    set_ref(site.drag, context);
    site.awaited.push_back(GDK_DRAG_CONTEXT(g_object_ref(context)));
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  } else if (site.entered) {
    emit(site, kDragOverEvent, Json{{"position", position(site)}});
  }
  GdkDragAction offered = gdk_drag_context_get_actions(context);
  gdk_drag_status(context, (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context),
                  time);
  return TRUE;
}

void on_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                      guint time, gpointer data) {
  auto& site = *static_cast<DropSite*>(data);
  auto asked = std::find(site.awaited.begin(), site.awaited.end(), context);
  if (!site.alive || asked == site.awaited.end()) return;  // the web view's own request
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  site.awaited.erase(asked);
  g_object_unref(context);  // the signal holds its own reference
  if (context != site.drag) return;  // the drag has left meanwhile
  const guchar* bytes = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  site.paths = bytes && length > 0
                   ? local_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length))
                   : std::vector<std::string>{};
  if (site.dropped) {
    finish_drop(site, time);
    return;
  }
  site.entered = true;
  emit(site, kDragEnterEvent, Json{{"paths", site.paths}, {"position", position(site)}});
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& site = *static_cast<DropSite*>(data);
  if (!site.alive || context != site.drag) return FALSE;
  cancel_leave(site);
  site.x = x;
  site.y = y;
  site.dropped = true;
  // Taking the drop here keeps the web view from opening the file as a page.
  if (site.entered) finish_drop(site, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& site = *static_cast<DropSite*>(data);
  if (!site.alive || context != site.drag) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // The toolkit also sends a leave right before a drop: decide once this turn is over.
  if (site.leave_source || site.dropped) return;
  site.leave_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& site = *static_cast<DropSite*>(data);
        site.leave_source = 0;
        if (site.dropped) return G_SOURCE_REMOVE;
        bool entered = site.entered;
        reset(site);
        if (entered) emit(site, kDragLeaveEvent, Json(nullptr));
        return G_SOURCE_REMOVE;
      },
      &site);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& site = *static_cast<DropSite*>(data);
  site.alive = false;
  reset(site);
  for (GdkDragContext* context : site.awaited) g_object_unref(context);
  site.awaited.clear();
}

}  // namespace

void attach_drag_drop(App& app, WebWindow& window) {
  GtkWidget* view = GTK_WIDGET(window.webview());
  auto* site = new DropSite(app, window);
  g_object_set_data_full(G_OBJECT(view), "sonavel-drop-site", site, [](gpointer data) {
    auto* site = static_cast<DropSite*>(data);
    on_destroy(nullptr, site);
    delete site;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), site);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), site);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), site);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), site);
  g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), site);
}

}  // namespace shell::gtk
