#pragma once
// Keeps a window's menu accelerators working while its menu bar is hidden.
//
// GTK activates the accelerator of a menu item only while the item could be drawn,
// so a hidden menu bar takes its items' accelerators with it. The window keeps the
// accelerators of its own menu items here and answers them itself, at the window's
// key-press level, while the bar is hidden.
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace shell::gtk {

class HiddenMenuAccels {
 public:
  void clear() { entries_.clear(); }
  // Binds a GTK accelerator text ("<Primary>r") to a menu item id; unparsable texts are ignored.
  void add(const std::string& accelerator, std::string id);
  // The id of the item whose accelerator `event` presses, if any.
  std::optional<std::string> match(const GdkEventKey& event) const;

 private:
  struct Entry {
    guint key;
    GdkModifierType mods;
    std::string id;
  };
  std::vector<Entry> entries_;
};

}  // namespace shell::gtk
