/*
 * Builds one GTK top-level window around a WebKit web view and connects what the page and the user
 * do to the app, its bridge and its plugins. The constructor assembles the window, a vertical box,
 * a user content manager with injected scripts and the view, and connects signal handlers that all
 * get this WebWindow as user data. The destructor and on_destroy disconnect those handlers again,
 * so no callback reaches a freed object. Menus are built recursively by build_menu_shell, either
 * into the menu bar or into a popup. Page calls arrive in on_ipc, go to the app's bridge, and are
 * answered later through page_answer, which hands the reply text back to the main thread. Each new
 * page load clears the bulk and file stores kept for the previous document.
 */
#include "shell/gtk/gtk_app.hpp"

#include <cstdio>

#include "shell/drag_region.hpp"
#include "shell/gtk/bulk_road.hpp"
#include "shell/gtk/desktop_theme.hpp"
#include "shell/gtk/drag_drop.hpp"
#include "shell/ipc.hpp"
#include "shell/memory.hpp"
#include "shell/keys.hpp"
#include "shell/log.hpp"
#include "shell/menu_text.hpp"
#include "shell/test_switches.hpp"

namespace shell::gtk {

namespace {

// Log target for the warnings written by on_ipc.
constexpr std::string_view kTarget = "shell::gtk";

// Decodes PNG bytes held in memory and returns a new reference that the caller must unref. It
// returns null for empty input or for bytes the loader cannot decode.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, so it needs its own reference to survive the unref of the
    // loader below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // The loader is closed on the failure path too, so every path closes it before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Injects the source into the top frame only, at document start, so whatever it defines exists
// before any page script runs. Empty source adds nothing.
void add_script(WebKitUserContentManager* content, const std::string& source) {
  if (source.empty()) return;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebWindow::WebWindow(GtkApp& app, const WindowOptions& options)
    : app_(app),
      label_(options.label),
      theme_(options.theme),
      start_size_(options.width, options.height),
      min_size_(options.min_width, options.min_height) {
  const std::string& url = options.url;
  // An absolute URL is kept as it is. A relative one is joined to the app origin with exactly one
  // slash, so "index.html" and "/index.html" both give "<origin>/index.html".
  start_url_ = url.find("://") != std::string::npos
                   ? url
                   : app.context().origin() + "/" + (url.starts_with("/") ? url.substr(1) : url);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_default_size(window_, options.width, options.height);
  gtk_window_set_resizable(window_, TRUE);
  // Hints are set only when a minimum exists, so a window without minimums carries no geometry
  // hints.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A missing or undecodable icon simply leaves the default icon in place.
  if (GdkPixbuf* icon = pixbuf_from_png(app.context().window_icon_png)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  // One accelerator group serves the menu bar, every submenu and every popup. The destructor
  // releases the reference taken here.
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_group_);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  // The manager is owned through GRef. The raw pointer is only used during setup and by the
  // handler disconnects.
  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_.get();
  // Scripts are added in this order: the bridge with the invoke key, each plugin's init script,
  // the optional zoom hotkeys, then the drag-region script.
  add_script(content, bridge_script(app.invoke_key()));
  for (const auto& p : app.plugins()) add_script(content, p.init_script);
  if (options.zoom_hotkeys) add_script(content, zoom_hotkeys_script());
  add_script(content, drag_region_script());
  // The page posts to the "ipc" handler and receives a promise. on_ipc settles that promise
  // through the reply object.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  if (test_switch(kFirstPaintSwitch)) {
    // Launch-to-first-paint benchmarks: report the first painted frame (the first that
    // shows the selector switch's, when set) and leave.
    const char* selector = test_switch(kFirstPaintSelectorSwitch);
    // With no selector switch, the probe gets an empty string and reports the first frame.
    add_script(content, first_paint_probe_script(selector ? selector : ""));
    webkit_user_content_manager_register_script_message_handler(content, "firstPaint");
    g_signal_connect(content, "script-message-received::firstPaint",
                     signal_handler(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                       std::puts("first-paint");
                       // Flushed so the line reaches a pipe before the app exits.
                       std::fflush(stdout);
                       static_cast<WebWindow*>(self)->app_.exit(0);
                     }),
                     this);
  }
  // Every page call goes through on_ipc with this window as its context.
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);

  WebKitSettings* settings = webkit_settings_new();
  // Developer extras make the inspector available to set_devtools_open.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The player starts a queue by itself (files opened with the program, the next
  // track, media keys): its audio must play without a click in the page.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // Under automation, the view is marked as controlled by it.
  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                          "user-content-manager", content, "settings", settings,
                                          "website-policies", policies,
                                          "is-controlled-by-automation", app.automation() ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  // Packed at the end with expand and fill, so the view takes all space the menu bar, packed at
  // the start later, leaves over.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
  attach_drag_drop(app, *this);

  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  // The web-process extension asks here for the replies sent out of band and for the
  // files opened for the page.
  g_signal_connect(webview_, "user-message-received",
                   signal_handler(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                     auto* w = static_cast<WebWindow*>(self);
                     // Both stores are read through this window, so they must outlive its signal
                     // connections.
                     return answer_bulk_message(message, *w->bulk_) || answer_file_message(message, *w->files_);
                   }),
                   this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webview_, "close", G_CALLBACK(on_view_close), this);
  reload_after_web_process_end(app, *this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Only the box is shown: the window itself stays hidden until show() is called.
  gtk_widget_show_all(box_);
  // Theme::None leaves the desktop's own dark preference untouched.
  if (theme_ != Theme::None) set_theme(theme_);
}

// A non-null window_ means on_destroy has not run yet. Its handlers are disconnected first, so
// destroying the window here does not call back into this half-destroyed object or into
// app_.window_destroyed.
WebWindow::~WebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(webview_, this);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // Balances gtk_accel_group_new from the constructor.
  if (accel_group_) g_object_unref(accel_group_);
}

// Kept out of the constructor, so the caller decides when the first load starts.
void WebWindow::load_start_url() { webkit_web_view_load_uri(webview_, start_url_.c_str()); }

void WebWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  // Showing first and then presenting also raises the window and asks the window manager for
  // focus.
  gtk_window_present(window_);
}
void WebWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
bool WebWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
void WebWindow::minimize() { gtk_window_iconify(window_); }
// Mirrors the last window-state event, so it changes only once the window manager reports the
// change.
bool WebWindow::is_minimized() const { return minimized_; }
bool WebWindow::is_focused() const { return gtk_window_is_active(window_); }
// Presenting would also show a hidden window, which only its page may do.
void WebWindow::focus() {
  if (is_visible()) gtk_window_present(window_);
}

// Stores the file under a fresh id that the page can ask for. The next load start clears every
// kept file, whether or not it is due to expire.
std::string WebWindow::keep_file(OpenedFile file) {
  std::string id = files_->put(std::move(file));
  expire_when_due(files_);
  return id;
}

// Decides by the last reported state, not by the request that was just made.
void WebWindow::toggle_maximize() {
  if (maximized_) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

// Starts a window-manager move with button 1 from where the pointer is now. Without a pointer
// device it does nothing.
void WebWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  // The window argument is null, so x and y are screen coordinates, which is what begin_move_drag
  // expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void WebWindow::set_theme(Theme theme) {
  theme_ = theme;
  // GTK 3 keeps the dark preference per screen; the program has one window.
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
  // Dark forces TRUE and Light forces FALSE. Any other theme follows the system preference the app
  // tracks.
  gboolean dark = theme == Theme::Dark ? TRUE : theme == Theme::Light ? FALSE : app_.system_prefers_dark_;
  DesktopTheme::apply_to_settings(settings, dark);
}

std::string WebWindow::url() const {
  const char* uri = webkit_web_view_get_uri(webview_);
  // An empty string means the view has no URI yet.
  return uri ? uri : "";
}

void WebWindow::navigate(const std::string& url) { webkit_web_view_load_uri(webview_, url.c_str()); }

void WebWindow::eval(const std::string& script) {
  // No callback is given, so the result and any script error are dropped.
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::set_zoom(double level) { webkit_web_view_set_zoom_level(webview_, level); }

bool WebWindow::devtools_open() const {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(webview_);
  // The inspector has a web view of its own only while it is loaded, which is what counts as open
  // here.
  return inspector && webkit_web_inspector_get_web_view(inspector) != nullptr;
}

void WebWindow::set_devtools_open(bool open) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(webview_);
  if (!inspector) return;
  // Without the developer extras enabled in the constructor, there would be no inspector to show.
  if (open) webkit_web_inspector_show(inspector);
  else webkit_web_inspector_close(inspector);
}

// ---------------------------------------------------------------- menus

namespace {

// Holds what an ordinary item's activate handler needs. It belongs to that closure and is deleted
// by its destroy notify when the item widget goes away.
struct MenuAction {
  WebWindow* window;
  std::string id;
  bool popup;
};

// Carries out one standard item. Editing commands run on the web view. Quit destroys the window,
// which goes through on_destroy. About runs a modal dialog and returns only after the dialog is
// closed.
void run_standard(WebWindow& window, StandardItem item, const std::optional<AboutMetadata>& about,
                  const std::string& product) {
  const char* command = nullptr;
  switch (item) {
    case StandardItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
    case StandardItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
    case StandardItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
    case StandardItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case StandardItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
    case StandardItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
    case StandardItem::Quit: gtk_widget_destroy(GTK_WIDGET(window.gtk_window())); return;
    case StandardItem::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      GtkAboutDialog* a = GTK_ABOUT_DIALOG(dialog);
      gtk_about_dialog_set_program_name(a, product.c_str());
      if (about) {
        gtk_about_dialog_set_version(a, about->version.c_str());
        std::vector<const char*> authors;
        for (const auto& s : about->authors) authors.push_back(s.c_str());
        // gtk_about_dialog_set_authors needs a null-terminated array. The pointers point into
        // `about`, which lives until the call has returned.
        authors.push_back(nullptr);
        gtk_about_dialog_set_authors(a, authors.data());
        if (!about->website.empty()) gtk_about_dialog_set_website(a, about->website.c_str());
        if (!about->website_label.empty()) gtk_about_dialog_set_website_label(a, about->website_label.c_str());
        if (!about->icon.empty()) {
          if (GdkPixbuf* logo = gdk_pixbuf_new_from_file(about->icon.c_str(), nullptr)) {
            gtk_about_dialog_set_logo(a, logo);
            g_object_unref(logo);
          }
        }
      }
      gtk_window_set_transient_for(GTK_WINDOW(dialog), window.gtk_window());
      // Blocks in a nested main loop, so other handlers of this window can run before this
      // returns.
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return;
    }
    case StandardItem::None: return;
  }
  // Only the editing cases reach here. Every other case has already returned.
  if (command) webkit_web_view_execute_editing_command(window.webview(), command);
}

struct StandardLook {
  const char* label;
  const char* accelerator;
};

// Gives the visible label, with "&" marking the mnemonic, and the accelerator text of a standard
// item. A null label means the item has no entry, and About has no accelerator.
StandardLook standard_look(StandardItem item) {
  switch (item) {
    case StandardItem::Cut: return {"Cu&t", "Ctrl+X"};
    case StandardItem::Copy: return {"&Copy", "Ctrl+C"};
    case StandardItem::Paste: return {"&Paste", "Ctrl+V"};
    case StandardItem::SelectAll: return {"Select &All", "Ctrl+A"};
    case StandardItem::About: return {"&About", ""};
    default: return {nullptr, nullptr};
  }
}

}  // namespace

// Appends the widgets for `items` to `shell`, recursing into submenus that share accel_group_.
// `popup` is passed down, so every item of a popup, however deep, answers through on_popup_.
GtkWidget* WebWindow::build_menu_shell(GtkWidget* shell, const std::vector<MenuItem>& items, bool popup) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_label(item.label).c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel_group_);
        build_menu_shell(sub, item.children, popup);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Standard: {
        std::string label = item.label, accelerator = item.accelerator;
        if (item.kind == MenuItem::Kind::Standard) {
          // Undo, Redo and Quit have no visible entry on this platform.
          auto look = standard_look(item.standard);
          // Breaking out of the switch leaves widget null, so nothing is appended for this item.
          if (!look.label) break;
          label = look.label;
          accelerator = look.accelerator;
        }
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_label(label).c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        // An accelerator is attached only when parsing it yields a key; text that does not parse
        // leaves the item without one.
        if (auto accel = gtk_accelerator(accelerator)) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(accel->c_str(), &key, &mods);
          if (key) gtk_widget_add_accelerator(widget, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
          // Only enabled ordinary items of the menu bar are recorded, so that on_key_press can
          // still fire them while the bar is hidden.
          if (key && !popup && item.enabled && item.kind == MenuItem::Kind::Item) hidden_accels_.add(*accel, item.id);
        }
        if (item.kind == MenuItem::Kind::Standard) {
          struct StandardAction {
            WebWindow* window;
            StandardItem item;
            std::optional<AboutMetadata> about;
          };
          // The metadata is copied into the action, so the closure does not depend on the `items`
          // vector outliving it.
          auto* action = new StandardAction{this, item.standard, item.about};
          g_signal_connect_data(
              widget, "activate", signal_handler(+[](GtkMenuItem*, gpointer data) {
                auto* a = static_cast<StandardAction*>(data);
                run_standard(*a->window, a->item, a->about, a->window->app_.context().identity.product_name);
              }),
              action, [](gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); }, GConnectFlags{});
        } else {
          auto* action = new MenuAction{this, item.id, popup};
          g_signal_connect_data(
              widget, "activate", signal_handler(+[](GtkMenuItem*, gpointer data) {
                auto* a = static_cast<MenuAction*>(data);
                WebWindow* w = a->window;
                // `w` and `id` are taken before calling out: rebuilding the menu destroys this
                // item, which deletes `a` through the destroy notify.
                std::string id = a->id;  // the handler may rebuild the menu
                if (a->popup) {
                  if (w->on_popup_) w->on_popup_(id);
                } else if (w->on_menu_) {
                  w->on_menu_(*w, id);
                }
              }),
              action, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags{});
        }
        break;
      }
    }
    if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
  return shell;
}

void WebWindow::set_menu(std::vector<MenuItem> menu, std::function<void(Window&, const std::string& id)> on_event) {
  // A first bar starts visible. A replaced bar keeps the visibility of the bar it replaces.
  bool visible = menu_bar_ ? gtk_widget_get_visible(menu_bar_) : true;
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  on_menu_ = std::move(on_event);
  // Cleared before the rebuild, so ids from the old menu can no longer match a key.
  hidden_accels_.clear();
  menu_bar_ = build_menu_shell(gtk_menu_bar_new(), menu, false);
  // Packed at the start, so the bar sits above the web view, which was packed at the end.
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
  if (!visible) gtk_widget_hide(menu_bar_);
}

void WebWindow::set_menu_bar_visible(bool visible) {
  if (!menu_bar_) return;
  if (visible) gtk_widget_show(menu_bar_);
  else gtk_widget_hide(menu_bar_);
}

void WebWindow::popup_menu(std::vector<MenuItem> menu, std::function<void(const std::string& id)> on_choice) {
  // Each popup replaces the callback, so choices reach the callback of the popup shown last.
  on_popup_ = std::move(on_choice);
  GtkWidget* popup = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(popup), accel_group_);
  build_menu_shell(popup, menu, true);
  // Attaching the popup ties it to the web view's screen and widget hierarchy.
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(webview_), nullptr);
  g_signal_connect(popup, "deactivate", signal_handler(+[](GtkMenuShell* shell, gpointer) {
                     // Destroy after the activation of the chosen item has run.
                     g_idle_add([](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, shell);
                   }),
                   nullptr);
  gtk_widget_show_all(popup);
  gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
}

// ---------------------------------------------------------------- signals

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Each flag is read from the new state bits. Returning FALSE lets other handlers see the event
  // as well.
  w->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

// Runs before the window's own key handling, which activates the menu bar's
// accelerators only while the bar is shown.
gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Does nothing without a menu callback or while the bar is mapped, because GTK's own
  // accelerators handle keys then.
  if (!w->on_menu_ || (w->menu_bar_ && gtk_widget_get_mapped(w->menu_bar_))) return FALSE;
  auto id = w->hidden_accels_.match(*event);
  if (!id) return FALSE;
  w->on_menu_(*w, *id);
  // TRUE keeps the key from reaching the page once it has fired a menu item.
  return TRUE;
}

// Always FALSE, so the default handler destroys the window and on_destroy follows.
gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }

// Runs during destruction. Nulling window_ makes the destructor skip its own
// disconnect-and-destroy step, and the app is told last, after this object's state is settled.
void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  g_signal_handlers_disconnect_by_data(w->webview_, w);
  g_signal_handlers_disconnect_by_data(w->content_.get(), w);
  w->window_ = nullptr;
  w->app_.window_destroyed(w);
}

// A page that closes itself takes the same path as a user who closes the window.
void WebWindow::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->window_) gtk_widget_destroy(GTK_WIDGET(w->window_));
}

// Plugins hear only Started and Finished. Redirected and committed events are dropped, and the URL
// may be empty.
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  PageLoadEvent phase;
  if (event == WEBKIT_LOAD_STARTED) {
    phase = PageLoadEvent::Started;
    // A new document: what was kept for the old one is nobody's any more.
    w->bulk_->clear();
    w->files_->clear();
  }
  else if (event == WEBKIT_LOAD_FINISHED) phase = PageLoadEvent::Finished;
  else return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  for (const auto& p : w->app_.plugins()) {
    if (p.on_page_load) p.on_page_load(*w, phase, url);
  }
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // Requests to open a new window are always refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Returning FALSE for other decision types, such as responses, leaves them to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string url = uri ? uri : "";
  for (const auto& p : w->app_.plugins()) {
    // The first plugin that returns false blocks the navigation; later plugins are not asked.
    if (p.on_navigation && !p.on_navigation(*w, url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Parses the page's message, then passes the call to the bridge, or refuses it. The promise in the
// page is settled later through `answer`, which may run on another thread.
gboolean WebWindow::on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  GtkApp& app = w->app_;
  char* text = jsc_value_to_json(value, 0);
  // Text that cannot be produced is read as "null", which parse_ipc_message refuses as not an
  // object.
  auto call = parse_ipc_text(text ? std::string_view(text) : std::string_view("null"), app.invoke_key());
  g_free(text);

  // Only a call that can fetch a large reply out of band gets one that way.
  std::shared_ptr<BulkStore> bulk = call && call->bulk ? w->bulk_ : nullptr;

  // The reply outlives this handler, so it is referenced here and released in the main-thread task
  // after it is answered.
  webkit_script_message_reply_ref(reply);
  // The reply value must belong to the message's own JavaScript context: a value made
  // in another context corrupts the heap once replies grow large.
  JSCContext* message_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Written on the thread that finished the command, so the main thread only hands it on.
  auto answer = page_answer(bulk, bulk_min_bytes(), [&app, reply, message_context, bulk](std::string json) {
    // Recognised by the exact envelope prefix that page_reply_text writes for a reply stored in
    // the BulkStore.
    const bool out_of_band = bulk && json.starts_with(R"({"ok":true,"bulk":)");
    app.run_on_main([reply, message_context, json = std::move(json), out_of_band, bulk]() mutable {
      // The page gets the envelope as one string and parses it itself: building the
      // value here would parse it on this thread and then copy it object by object
      // into the web process. The text is pure ASCII, which JavaScriptCore keeps one
      // byte a character all the way to the page.
      GBytes* bytes = g_bytes_new_static(json.data(), json.size());
      JSCValue* v = jsc_value_new_string_from_bytes(message_context, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      g_object_unref(message_context);
      webkit_script_message_reply_unref(reply);
      if (out_of_band) {
        // A payload the page never fetches is dropped once its time is up.
        expire_when_due(bulk);
      }
      // The size is read before the buffer is freed, so the string's memory is released before
      // trim_after_large receives the size.
      const std::size_t size = json.size();
      std::string().swap(json);
      trim_after_large(size);
    });
  });

  // A refused message is still answered, so the page's promise rejects with the reason instead of
  // hanging.
  if (!call) {
    log::warn(kTarget, "refused a call from window {}: {}", w->label_, call.error());
    answer(std::unexpected(Json(call.error())));
    return TRUE;
  }
  // The origin is taken from the view's URL at the time of the call, not from the URL the message
  // claims.
  InvokeRequest request{std::move(call->plugin), std::move(call->command), std::move(call->args), w->label_,
                        origin_of(w->url()), call->bulk};
  if (call->arg_fault) {
    // A call with one faulty argument goes to refuse_argument, which gets the faulty argument's
    // key and the reason.
    app.bridge().refuse_argument(std::move(request), call->arg_fault->key, call->arg_fault->reason, std::move(answer));
    return TRUE;
  }
  app.bridge().invoke(std::move(request), std::move(answer));
  return TRUE;
}

}  // namespace shell::gtk
