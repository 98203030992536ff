// The dialog facility: message boxes with the page's own button labels, and the
// native file and folder pickers.
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/utf8.hpp"

namespace shell::gtk {

namespace {

// An absent `filters` gives an empty list. Each entry needs an `extensions` array; a missing
// `name` becomes "", and extensions that are not strings are skipped.
std::expected<std::vector<FileFilter>, Json> read_filters(Invocation& inv) {
  auto filters = inv.arg<std::optional<Json>>("filters");
  if (!filters) return std::unexpected(filters.error());
  std::vector<FileFilter> out;
  if (!*filters) return out;
  if (!(*filters)->is_array())
    return std::unexpected(Json(invalid_args_text("filters", inv.command(), "expected a list")));
  for (const auto& f : **filters) {
    if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
      return std::unexpected(Json(invalid_args_text("filters", inv.command(), "expected {name, extensions}")));
    FileFilter filter;
    filter.name = f.value("name", std::string());
    for (const auto& ext : f["extensions"])
      if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

// Title, starting folder or file name and filters, shared by open and save.
std::expected<FileDialogOptions, Json> read_file_options(Invocation& inv) {
  // All three arguments are read before any is checked, so errors are reported in a fixed order:
  // title, then defaultPath, then filters.
  FileDialogOptions options;
  auto title = inv.arg<std::optional<std::string>>("title");
  auto default_path = inv.arg<std::optional<std::string>>("defaultPath");
  auto filters = read_filters(inv);
  if (!title) return std::unexpected(title.error());
  if (!default_path) return std::unexpected(default_path.error());
  if (!filters) return std::unexpected(filters.error());
  options.title = title->value_or("");
  options.filters = std::move(*filters);
  if (*default_path) {
    std::filesystem::path path(**default_path);
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; such a path counts
    // as a file. So "/home/u/Music/mix.m3u" gives the folder "/home/u/Music" and the name
    // "mix.m3u", while an existing folder is used as the starting folder alone.
    if (std::filesystem::is_directory(path, ec)) {
      options.directory = path;
    } else {
      if (path.has_parent_path()) options.directory = path.parent_path();
      options.file_name = path.filename().string();
    }
  }
  return options;
}

}  // namespace

Plugin dialog_facility() {
  Plugin p;
  p.name = "dialog";
  // Async, because the dialog call blocks until the user answers.
  p.commands["message"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto message = inv.arg<std::string>("message");
    auto title = inv.arg<std::optional<std::string>>("title");
    auto kind = inv.arg<std::optional<std::string>>("kind");
    auto ok_label = inv.arg<std::optional<std::string>>("okLabel");
    auto cancel_label = inv.arg<std::optional<std::string>>("cancelLabel");
    auto buttons = inv.arg<std::optional<std::vector<std::string>>>("buttons");
    if (!message) return std::unexpected(message.error());
    if (!title) return std::unexpected(title.error());
    if (!kind) return std::unexpected(kind.error());
    if (!ok_label) return std::unexpected(ok_label.error());
    if (!cancel_label) return std::unexpected(cancel_label.error());
    if (!buttons) return std::unexpected(buttons.error());

    // Texts are cut to what a dialog can show before GTK lays them out.
    MessageDialogOptions options;
    options.message = utf8_prefix(*message, kDesktopTextLimit);
    options.title = utf8_prefix(title->value_or(""), kDesktopTextLimit);
    // Any other or absent kind leaves options.kind at its default.
    if (*kind == "warning") options.kind = MessageKind::Warning;
    else if (*kind == "error") options.kind = MessageKind::Error;
    // A non-empty `buttons` list wins. Otherwise the labels are [cancelLabel, okLabel], or just
    // [okLabel] without a cancel label: cancelLabel "No" with no okLabel gives ["No", "OK"].
    if (*buttons && !(*buttons)->empty()) {
      options.buttons = **buttons;
    } else {
      if (*cancel_label) options.buttons.push_back(**cancel_label);
      options.buttons.push_back(ok_label->value_or("OK"));
    }
    int chosen = inv.app().message_dialog_blocking(options);
    // A negative or out-of-range index means the box was closed without a choice.
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= options.buttons.size()) {
      // Closing the box is the cancel answer when there is one.
      if (*cancel_label && !*buttons) return Json(**cancel_label);
      return Json(nullptr);
    }
    return Json(options.buttons[static_cast<std::size_t>(chosen)]);
  }};
  // wait_for blocks this worker until the picker calls its completion; `options` lives on this
  // frame, which outlives the wait.
  p.commands["open"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto options = read_file_options(inv);
    auto directory = inv.arg<std::optional<bool>>("directory");
    auto multiple = inv.arg<std::optional<bool>>("multiple");
    if (!options) return std::unexpected(options.error());
    if (!directory) return std::unexpected(directory.error());
    if (!multiple) return std::unexpected(multiple.error());
    options->folders = directory->value_or(false);
    options->multiple = multiple->value_or(false);
    auto picked = wait_for<std::vector<std::filesystem::path>>(
        [&](auto done) { inv.app().open_file_dialog(*options, std::move(done)); });
    // An empty pick means the picker was cancelled.
    if (picked.empty()) return Json(nullptr);
    // A single-choice pick answers a path string, and a multiple pick answers an array.
    if (!options->multiple) return Json(picked.front().string());
    Json paths = Json::array();
    for (const auto& path : picked) paths.push_back(path.string());
    return paths;
  }};
  p.commands["save"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto options = read_file_options(inv);
    if (!options) return std::unexpected(options.error());
    auto picked = wait_for<std::optional<std::filesystem::path>>(
        [&](auto done) { inv.app().save_file_dialog(*options, std::move(done)); });
    return picked ? Json(picked->string()) : Json(nullptr);
  }};
  // These answer "... is not supported" errors.
  add_unsupported(p, {"ask", "confirm"});
  return p;
}

}  // namespace shell::gtk
