/*
 * Parses each accelerator text into a lower-case key and the default-mask modifiers, and compares
 * key presses the same way, so Caps Lock or other modifiers outside that mask do not stop a match.
 */
#include "shell/gtk/menu_accels.hpp"

namespace shell::gtk {

void HiddenMenuAccels::add(const std::string& accelerator, std::string id) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key == 0) return;
  entries_.push_back({gdk_keyval_to_lower(key), GdkModifierType(mods & gtk_accelerator_get_default_mod_mask()),
                      std::move(id)});
}

std::optional<std::string> HiddenMenuAccels::match(const GdkEventKey& event) const {
  const guint key = gdk_keyval_to_lower(event.keyval);
  const auto mods = GdkModifierType(event.state & gtk_accelerator_get_default_mod_mask());
  for (const auto& entry : entries_) {
    // With duplicate bindings, the first one added wins.
    if (entry.key == key && entry.mods == mods) return entry.id;
  }
  return std::nullopt;
}

}  // namespace shell::gtk
