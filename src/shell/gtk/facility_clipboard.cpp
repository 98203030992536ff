// The clipboard facility: the page copies text (track details from a context menu).
#include <gtk/gtk.h>

#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"

namespace shell::gtk {

// The `text` argument may be absent, but when present it must be a string: a wrong type fails at
// once, before the nested form is tried.
Plugin clipboard_facility() {
  Plugin p;
  p.name = "clipboard-manager";
  p.commands["write_text"] = Command{CommandMode::Sync, [](Invocation& inv) -> InvokeResult {
    auto text = inv.arg<std::optional<std::string>>("text");
    if (!text) return std::unexpected(text.error());
    std::string value;
    // Without `text`, only data.plainText.text counts, and it must be a string; any other shape
    // answers the same missing-"text" error the plain form would give.
    if (*text) {
      value = **text;
    } else {
      // {data: {plainText: {text}}} is accepted as well.
      const Json& args = inv.args();
      auto data = args.find("data");
      if (data == args.end() || !data->is_object() || !data->contains("plainText") ||
          !(*data)["plainText"].is_object() || !(*data)["plainText"].value("text", Json()).is_string())
        return std::unexpected(Json(invalid_args_text("text", inv.command(), missing_key_reason(inv.command(), "text"))));
      value = (*data)["plainText"]["text"].get<std::string>();
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(Json("no clipboard available"));
    // The explicit byte length passes the whole string, including any NUL bytes inside it.
    gtk_clipboard_set_text(clipboard, value.data(), static_cast<gint>(value.size()));
    // Asks the desktop's clipboard manager to keep the text, so it stays pasteable after the
    // program exits.
    gtk_clipboard_store(clipboard);
    return Json(nullptr);
  }};
  add_unsupported(p, {"read_text", "write_html", "write_image", "read_image", "clear"});
  return p;
}

}  // namespace shell::gtk
