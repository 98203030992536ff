// The menu and resources facilities: the page builds native context menus item by
// item, pops one up at the pointer and learns which item the user chose.
#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <set>

#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace shell::gtk {

namespace {

using Rid = std::uint32_t;

// One menu, submenu or item the page made, kept by resource id.
struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Predefined"
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
  bool checked = false;
  bool separator = false;
  // Resource ids of other nodes in the store; a child may be closed later and is then skipped.
  std::vector<Rid> children;
};

// The page's menus and items by resource id, until the page closes them.
class MenuResources {
 public:
  // Ids start at 1 and are never reused. A node given no id gets one from its rid: the first such
  // node gets rid 1 and id "menu-item-1".
  Rid add(MenuNode node) {
    std::lock_guard lock(mutex_);
    Rid rid = next_++;
    if (node.id.empty()) node.id = fmt::format("menu-item-{}", rid);
    nodes_.emplace(rid, std::move(node));
    return rid;
  }
  // Runs f on the node under the lock and returns f's result, or an error for an unknown rid. f
  // must not call back into this store: std::mutex is not recursive, so a second lock on the same
  // thread deadlocks.
  template <class F>
  auto with(Rid rid, F&& f) -> std::expected<decltype(f(std::declval<MenuNode&>())), Json> {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(rid);
    if (it == nodes_.end()) return std::unexpected(Json(fmt::format("resource id {} is invalid", rid)));
    return f(it->second);
  }
  bool remove(Rid rid) {
    std::lock_guard lock(mutex_);
    // True only when the rid was present. Nodes listing it as a child keep the rid, and tree()
    // skips it.
    return nodes_.erase(rid) > 0;
  }
  // The menu as the shell's menu items, with each leaf's id.
  std::expected<std::vector<MenuItem>, Json> tree(Rid rid) {
    std::lock_guard lock(mutex_);
    // The lock is taken once here, and children_of recurses without locking again.
    return children_of(rid, 0);
  }

 private:
  // Builds the shell's menu items from a node's children. The depth limit also ends a cycle, such
  // as a menu appended into itself, with an error instead of endless recursion.
  std::expected<std::vector<MenuItem>, Json> children_of(Rid rid, int depth) {
    auto it = nodes_.find(rid);
    if (it == nodes_.end()) return std::unexpected(Json(fmt::format("resource id {} is invalid", rid)));
    if (depth > 16) return std::unexpected(Json("menu nested too deeply"));
    std::vector<MenuItem> items;
    for (Rid child : it->second.children) {
      auto node = nodes_.find(child);
      if (node == nodes_.end()) continue;  // closed since
      const MenuNode& n = node->second;
      // Checked before kind, so a Predefined separator becomes a separator whatever else it holds.
      if (n.separator) {
        items.push_back(MenuItem::separator());
      } else if (n.kind == "Submenu") {
        auto sub = children_of(child, depth + 1);
        // An error deep in a submenu fails the whole tree.
        if (!sub) return sub;
        MenuItem m = MenuItem::submenu(n.text, std::move(*sub));
        m.enabled = n.enabled;
        m.id = n.id;
        items.push_back(std::move(m));
      } else {
        // Any other kind, Check and Menu included, becomes a plain item with its id, text and
        // accelerator.
        MenuItem m = MenuItem::item(n.id, n.text, n.accelerator);
        m.enabled = n.enabled;
        items.push_back(std::move(m));
      }
    }
    return items;
  }

  // Guards nodes_ and next_; commands may reach the store from more than one thread.
  std::mutex mutex_;
  std::map<Rid, MenuNode> nodes_;
  Rid next_ = 1;
};

// Registers the store on first use, then returns the registered one, so the menu and resources
// facilities share one store.
std::shared_ptr<MenuResources> resources(App& app) {
  if (auto r = app.try_state<MenuResources>()) return r;
  app.manage(std::make_shared<MenuResources>());
  return app.try_state<MenuResources>();
}

// Declared ahead because make_items and make_node recurse into each other for nested items.
std::expected<Rid, Json> make_node(MenuResources& res, const std::string& kind, const Json& options, int depth);

// Items given as option objects (made here) or as [rid, kind] of items made earlier.
std::expected<std::vector<Rid>, Json> make_items(MenuResources& res, const Json& items, int depth) {
  std::vector<Rid> rids;
  if (items.is_null()) return rids;
  if (!items.is_array()) return std::unexpected(Json("menu items must be a list"));
  for (const auto& item : items) {
    // A [rid, kind] entry reuses that rid as given; a rid no longer in the store is skipped when
    // the tree is built.
    if (item.is_array() && !item.empty() && item[0].is_number_unsigned()) {
      rids.push_back(item[0].get<Rid>());
    } else if (item.is_object()) {
      // The kind is taken from the keys: "items" gives Submenu, else "checked" gives Check, else
      // MenuItem. An "item" key overrides all, so {"item": "Separator", "items": []} is
      // Predefined.
      std::string kind = item.contains("items") ? "Submenu" : item.contains("checked") ? "Check" : "MenuItem";
      if (item.contains("item")) kind = "Predefined";
      auto rid = make_node(res, kind, item, depth + 1);
      if (!rid) return std::unexpected(rid.error());
      rids.push_back(*rid);
    } else {
      return std::unexpected(Json("a menu item is an options object or [rid, kind]"));
    }
  }
  return rids;
}

std::expected<Rid, Json> make_node(MenuResources& res, const std::string& kind, const Json& options, int depth) {
  // Each nesting level adds one to depth, so options nested more than 16 deep fail.
  if (depth > 16) return std::unexpected(Json("menu nested too deeply"));
  if (!options.is_object() && !options.is_null()) return std::unexpected(Json("menu options must be an object"));
  // Absent or null options act as an empty object.
  const Json o = options.is_null() ? Json::object() : options;
  MenuNode node;
  node.kind = kind;
  // A field of the wrong type is ignored and the default kept.
  if (o.contains("id") && o["id"].is_string()) node.id = o["id"].get<std::string>();
  if (o.contains("text") && o["text"].is_string()) node.text = o["text"].get<std::string>();
  if (o.contains("accelerator") && o["accelerator"].is_string()) node.accelerator = o["accelerator"].get<std::string>();
  if (o.contains("enabled") && o["enabled"].is_boolean()) node.enabled = o["enabled"].get<bool>();
  if (o.contains("checked") && o["checked"].is_boolean()) node.checked = o["checked"].get<bool>();
  if (kind == "Predefined") {
    // Only the separator has a use in the page's context menus.
    const Json& item = o.contains("item") ? o["item"] : Json();
    // Any predefined item other than "Separator", or a missing one, is an error.
    if (!(item.is_string() && item.get<std::string>() == "Separator"))
      return std::unexpected(Json("only the Separator predefined item is supported"));
    node.separator = true;
  }
  // Children are made and stored before this node, so they get lower rids than their parent.
  if (o.contains("items")) {
    auto children = make_items(res, o["items"], depth);
    if (!children) return std::unexpected(children.error());
    node.children = std::move(*children);
  }
  return res.add(std::move(node));
}

// Every command that addresses a node reads it from the "rid" argument.
std::expected<Rid, Json> rid_arg(Invocation& inv) { return inv.arg<Rid>("rid"); }

// Pops `items` up at the pointer over the window's page and calls `done` once, with
// the chosen item's id or null when the menu closes without a choice. [main]
void popup_gtk(WebWindow& window, const std::vector<MenuItem>& items, std::function<void(Json)> done) {
  // Heap state shared by the activate and deactivate handlers. finished makes done run once.
  // closing makes deactivate act once. ids maps the 1-based index stored on each leaf widget to
  // its item id.
  struct Popup {
    std::function<void(Json)> done;
    bool finished = false;
    bool closing = false;
    std::vector<std::string> ids;
    void finish(Json value) {
      if (finished) return;
      finished = true;
      done(std::move(value));
    }
  };
  // Allocated with new because the handlers outlive this call; it is deleted by the idle callback,
  // or below when the menu never shows.
  auto* state = new Popup{std::move(done), false, false, {}};

  // Held in a std::function so it can call itself for submenus; its reference captures are used
  // only during this call.
  std::function<void(GtkWidget*, const std::vector<MenuItem>&)> fill = [&](GtkWidget* menu,
                                                                          const std::vector<MenuItem>& list) {
    for (const auto& item : list) {
      GtkWidget* widget = nullptr;
      if (item.kind == MenuItem::Kind::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.kind == MenuItem::Kind::Submenu) {
          GtkWidget* sub = gtk_menu_new();
          fill(sub, item.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        } else {
          state->ids.push_back(item.id);
          // The index is stored 1-based because a stored 0 is the same null pointer as no data:
          // the first leaf stores 1 and is read back as ids[0].
          g_object_set_data(G_OBJECT(widget), "sonavel-item", GSIZE_TO_POINTER(state->ids.size()));
          g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                             auto* s = static_cast<Popup*>(data);
                             auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(w), "sonavel-item"));
                             s->finish(Json(s->ids[index - 1]));
                           }),
                           state);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
  };
  GtkWidget* menu = gtk_menu_new();
  fill(menu, items);
  // Attaching ties the menu to the webview's window.
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window.webview()), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer data) {
                     // The chosen item's activation runs right after this; decide afterwards.
                     auto* s = static_cast<Popup*>(data);
                     // A second deactivate must not queue a second idle callback, which would use
                     // the state after it is deleted.
                     if (s->closing) return;
                     s->closing = true;
                     // The idle callback receives only the widget, so the state is hung on it.
                     g_object_set_data(G_OBJECT(shell), "sonavel-popup", data);
                     // The idle callback runs after a chosen item's activate, so the chosen id is
                     // reported first and the null from finish is then ignored.
                     g_idle_add(+[](gpointer w) -> gboolean {
                       auto* s = static_cast<Popup*>(g_object_get_data(G_OBJECT(w), "sonavel-popup"));
                       s->finish(Json(nullptr));
                       delete s;
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   state);
  gtk_widget_show_all(menu);
  // The page asks after its own right click has been handled, so there is no toolkit
  // event to anchor the menu to: place it at the pointer's current position.
  GtkWidget* view = GTK_WIDGET(window.webview());
  GdkWindow* view_window = gtk_widget_get_window(view);
  // The current event, when there is one, is a copy owned here, so it is freed after use.
  GdkEvent* current = gtk_get_current_event();
  if (current) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), current);
    gdk_event_free(current);
  } else if (view_window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Pointer position relative to the webview's window; with no pointer device the menu opens at
    // 0,0.
    if (pointer) gdk_window_get_device_position(view_window, pointer, &x, &y, nullptr);
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), view_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }
  // A menu that did not show gets no deactivate, so done is called with null and everything is
  // freed here.
  if (!gtk_widget_get_visible(menu)) {
    state->finish(Json(nullptr));
    delete state;
    gtk_widget_destroy(menu);
  }
}

}  // namespace

Plugin menu_facility() {
  Plugin p;
  p.name = "menu";
  // Returns [rid, id], with the generated id when the options gave none.
  p.commands["new"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto kind = inv.arg<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    static const std::set<std::string> kinds{"Menu", "Submenu", "MenuItem", "Check", "Predefined"};
    if (!kinds.contains(*kind)) return std::unexpected(Json(fmt::format("menu item kind {} is not supported", *kind)));
    // Absent options reach make_node as null and act as an empty object.
    auto options = inv.args().contains("options") ? inv.args()["options"] : Json();
    auto res = resources(inv.app());
    auto rid = make_node(*res, *kind, options, 0);
    if (!rid) return std::unexpected(rid.error());
    // *id relies on the node just added still being in the store.
    auto id = res->with(*rid, [](MenuNode& n) { return n.id; });
    return Json::array({*rid, *id});
  }};
  // Makes append or prepend. The new items keep their given order: children [a] with [b, c]
  // prepended become [b, c, a].
  auto add_children = [](bool front) {
    return Command{CommandMode::Sync, [front](Invocation& inv) -> InvokeResult {
      auto rid = rid_arg(inv);
      if (!rid) return std::unexpected(rid.error());
      auto res = resources(inv.app());
      // With no "items" nothing is made, but an unknown rid still fails.
      auto items = make_items(*res, inv.args().contains("items") ? inv.args()["items"] : Json::array(), 0);
      if (!items) return std::unexpected(items.error());
      // The new nodes are made before the target rid is looked up.
      auto done = res->with(*rid, [&](MenuNode& n) {
        n.children.insert(front ? n.children.begin() : n.children.end(), items->begin(), items->end());
        return true;
      });
      if (!done) return std::unexpected(done.error());
      return Json(nullptr);
    }};
  };
  p.commands["append"] = add_children(false);
  p.commands["prepend"] = add_children(true);
  p.commands["text"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    if (!rid) return std::unexpected(rid.error());
    auto text = resources(inv.app())->with(*rid, [](MenuNode& n) { return n.text; });
    if (!text) return std::unexpected(text.error());
    return Json(*text);
  }};
  p.commands["set_text"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    // Both arguments are read before either is checked, so a bad rid is reported before a bad
    // text.
    auto rid = rid_arg(inv);
    auto text = inv.arg<std::string>("text");
    if (!rid) return std::unexpected(rid.error());
    if (!text) return std::unexpected(text.error());
    auto done = resources(inv.app())->with(*rid, [&](MenuNode& n) { n.text = *text; return true; });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  }};
  p.commands["is_enabled"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    if (!rid) return std::unexpected(rid.error());
    auto enabled = resources(inv.app())->with(*rid, [](MenuNode& n) { return n.enabled; });
    if (!enabled) return std::unexpected(enabled.error());
    return Json(*enabled);
  }};
  p.commands["set_enabled"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    auto enabled = inv.arg<bool>("enabled");
    if (!rid) return std::unexpected(rid.error());
    if (!enabled) return std::unexpected(enabled.error());
    auto done = resources(inv.app())->with(*rid, [&](MenuNode& n) { n.enabled = *enabled; return true; });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  }};
  p.commands["items"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    if (!rid) return std::unexpected(rid.error());
    auto res = resources(inv.app());
    // The child list is copied under one lock, then each child is looked up under its own lock,
    // since with() calls cannot nest.
    auto children = res->with(*rid, [](MenuNode& n) { return n.children; });
    if (!children) return std::unexpected(children.error());
    Json out = Json::array();
    for (Rid child : *children) {
      auto info = res->with(child, [&](MenuNode& n) { return Json::array({child, n.kind, n.id}); });
      // Children closed since are left out of the list.
      if (info) out.push_back(*info);
    }
    return out;
  }};
  // The tree is built on the calling thread; the window defaults to the one that sent the request.
  p.commands["popup"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    auto label = inv.arg<std::optional<std::string>>("window");
    if (!rid) return std::unexpected(rid.error());
    if (!label) return std::unexpected(label.error());
    auto items = resources(inv.app())->tree(*rid);
    if (!items) return std::unexpected(items.error());
    std::string window_label = label->value_or(inv.request().window_label);
    App& app = inv.app();
    // The async command waits until done is called from the main thread. The main-thread task
    // holds its own copy of the window label and the moved items.
    return wait_for<InvokeResult>([&](auto done) {
      app.run_on_main([&app, window_label, items = std::move(*items), done]() mutable {
        Window* window = app.window(window_label);
        if (!window) return done(std::unexpected(Json(fmt::format("window not found: {}", window_label))));
        // Web windows use the GTK popup above, which reports null when nothing is chosen; other
        // windows use their own popup_menu, which reports an id string.
        if (WebWindow* web = as_web_window(window)) {
          popup_gtk(*web, items, [done](Json choice) { done(std::move(choice)); });
        } else {
          window->popup_menu(std::move(items), [done](const std::string& id) { done(Json(id)); });
        }
      });
    });
  }};
  // Menu commands without an implementation here are registered only as unsupported.
  add_unsupported(p, {"create_default", "get", "insert", "is_checked", "remove", "remove_at", "set_accelerator",
                      "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp", "set_checked", "set_icon"});
  return p;
}

// Uses the same store as the menu facility, so closing a rid removes a menu node made there.
Plugin resources_facility() {
  Plugin p;
  p.name = "resources";
  p.commands["close"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto rid = rid_arg(inv);
    if (!rid) return std::unexpected(rid.error());
    // Closing an unknown id is harmless: the page may close a menu twice.
    resources(inv.app())->remove(*rid);
    // The result is null whether or not the rid was known.
    return Json(nullptr);
  }};
  return p;
}

}  // namespace shell::gtk
