// The opener and shell facilities: web, mail and telephone addresses go to the
// desktop's handlers, files are shown in the file manager. The page itself never
// leaves its own origin.
#include <gio/gio.h>

#include "shell/asset_scope.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"
#include "shell/log.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kTarget = "shell::opener";

// Hands clicks on links that leave the page (target "_blank") to the opener.
constexpr std::string_view kExternalLinksScript = R"JS(
(function () {
  document.addEventListener("click", function (event) {
    var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link || event.defaultPrevented) return;
    var url;
    try { url = new URL(link.href, window.location.href); } catch (e) { return; }
    if (url.origin === window.location.origin) return;
    if (link.target !== "_blank" && !/^(https?|mailto|tel):$/.test(url.protocol)) return;
    event.preventDefault();
    if (window.__SONAVEL__) window.__SONAVEL__.invoke("plugin:opener|open_url", { url: url.href }).catch(console.error);
  }, false);
})();
)JS";

// Allows the address only if at least one glob pattern in the application's opener scope matches
// it, so an empty scope refuses everything. An allowed address goes to App::open_url, whose error
// text becomes the command's error; success answers null.
InvokeResult open_in_scope(Invocation& inv, const std::string& url) {
  const auto& scope = inv.app().context().opener_scope;
  bool allowed = std::ranges::any_of(scope, [&](const std::string& pattern) { return url_glob_match(pattern, url); });
  if (!allowed) return std::unexpected(Json("Not allowed to open url " + url));
  if (auto opened = inv.app().open_url(url); !opened) return std::unexpected(Json(opened.error()));
  return Json(nullptr);
}

// g_filename_to_uri accepts only absolute paths and returns null on failure, which becomes an
// empty string here; the GLib string is freed after copying.
std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

bool same_origin(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

Plugin opener_facility() {
  Plugin p;
  p.name = "opener";
  p.init_script = std::string(kExternalLinksScript);
  // The page's origin is known once the application exists.
  auto origin = std::make_shared<std::string>();
  // Fills the origin shared with the navigation hook; until this runs the string is empty and
  // every navigation is let through.
  p.setup = [origin](App& app) -> std::expected<void, std::string> {
    *origin = app.context().origin();
    return {};
  };
  // Besides the page's own origin, only about:blank is allowed; a refused address is logged with
  // the window's label and returning false cancels the navigation.
  p.on_navigation = [origin](Window& window, const std::string& url) {
    if (origin->empty() || url == "about:blank" || same_origin(url, *origin)) return true;
    log::warn(kTarget, "Refused to navigate window {} to {}", window.label(), url);
    return false;
  };
  p.commands["open_url"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto url = inv.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    return open_in_scope(inv, *url);
  }};
  // Both arguments are optional: the list comes first and the single path is appended after it, so
  // paths ["/a", "/b"] with path "/c" reveal three items; with neither, the command fails with an
  // invalid-arguments error.
  p.commands["reveal_item_in_dir"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto paths = inv.arg<std::optional<std::vector<std::string>>>("paths");
    auto path = inv.arg<std::optional<std::string>>("path");
    if (!paths) return std::unexpected(paths.error());
    if (!path) return std::unexpected(path.error());
    std::vector<std::string> items = paths->value_or(std::vector<std::string>{});
    if (*path) items.push_back(**path);
    if (items.empty()) return std::unexpected(Json(invalid_args_text("paths", inv.command(), "no path given")));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& item : items) {
      std::error_code ec;
      // Each item must be absolute and present; the error_code overload turns a failed check into
      // false rather than an exception, and the first bad item fails the whole command before
      // anything is shown.
      if (item.empty() || item.front() != '/' || !std::filesystem::exists(item, ec))
        return std::unexpected(Json(fmt::format("path does not exist: {}", item)));
      g_variant_builder_add(&uris, "s", file_uri(item).c_str());
    }
    // Asks the session's file manager to select the items through the FileManager1 ShowItems call,
    // passing the file URIs and an empty startup id.
    auto reply = session_bus_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                  nullptr);
    if (reply) {
      g_variant_unref(*reply);
      return Json(nullptr);
    }
    // No file manager on the bus: open the folder of the first item instead.
    log::warn(kTarget, "ShowItems failed ({}); opening the folder instead", reply.error());
    auto folder = std::filesystem::path(items.front()).parent_path().string();
    if (auto opened = inv.app().open_url(file_uri(folder)); !opened) return std::unexpected(Json(opened.error()));
    return Json(nullptr);
  }};
  add_unsupported(p, {"open_path"});
  return p;
}

Plugin shell_facility() {
  Plugin p;
  p.name = "shell";
  // Goes through the same opener-scope check as open_url, with the address taken from the "path"
  // argument.
  p.commands["open"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto path = inv.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    return open_in_scope(inv, *path);
  }};
  add_unsupported(p, {"execute", "spawn", "stdin_write", "kill"});
  return p;
}

}  // namespace shell::gtk
