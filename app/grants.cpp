/*
 * Computes the command keys, in the form plugin:<name>|<command>, that window main may call.
 * Manifests for the program's own plugins are generated with an allow- and a deny- permission per
 * command. Each allow- permission that is not withheld adds its commands, and every command in the
 * shell facility table is added directly, with no manifest. A std::set orders the keys and removes
 * duplicates.
 */
#include "app/grants.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace sonavel::app {

namespace {

// Commands of the shell's facilities that window "main" may call, by facility.
const std::map<std::string, std::vector<std::string>>& shell_granted_commands() {
  // A function-local static: it is built once on the first call, with initialisation the language
  // makes thread-safe, and it is returned by reference for the program's lifetime.
  static const std::map<std::string, std::vector<std::string>> commands{
      {"asset-protocol", {"open"}},
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"webview", {"set_webview_zoom"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_theme",
                  "show", "start_dragging", "theme", "title"}},
      {"clipboard-manager", {"write_text"}},
      {"dialog", {"message", "open"}},
      {"fs", {"lstat"}},
      {"log", {"log"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission",
                        "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"os", {"os_type"}},
      {"process", {"restart"}},
      {"shell", {"open"}},
  };
  return commands;
}

// Permissions of our own manifests that the grant names, by plugin.
const std::map<std::string, std::vector<std::string>>& own_withheld_permissions() {
  // The page never reads a single track by id; everything else it calls.
  static const std::map<std::string, std::vector<std::string>> withheld{{"database", {"allow-get-track"}}};
  return withheld;
}

}  // namespace

// The replace starts after the prefix, so only the command's underscores change: allow with
// get_all_tracks gives allow-get-all-tracks.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id = fmt::format("{}-{}", prefix, command);
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

const std::map<std::string, std::vector<std::string>>& own_plugin_commands() {
  static const std::map<std::string, std::vector<std::string>> commands{
      {"app-menu", {"hide", "show", "show_window"}},
      {"config", {"get_config", "get_storage_dir", "set_config"}},
      {"cover", {"get_cover"}},
      {"database", {"create_playlist", "delete_playlist", "export_playlist", "get_all_playlists", "get_all_tracks",
                    "get_artist_tracks", "get_artists", "get_compilation_albums", "get_playlist", "get_track",
                    "get_tracks", "has_compilations", "remove_tracks", "rename_playlist", "reset", "scan_library",
                    "set_playlist_tracks", "update_track"}},
      {"default-view", {"set"}},
      {"sleepblocker", {"disable", "enable"}},
  };
  return commands;
}

// Rebuilt on every call. emplace keeps the first entry for an identifier, so commands that differ
// only by _ versus - collapse into one permission.
std::map<std::string, PermissionManifest> own_manifests() {
  std::map<std::string, PermissionManifest> manifests;
  for (const auto& [plugin, commands] : own_plugin_commands()) {
    auto& manifest = manifests[plugin];
    for (const auto& command : commands) {
      auto allow = permission_identifier("allow", command);
      auto deny = permission_identifier("deny", command);
      manifest.permissions.emplace(allow, Permission{allow, {command}, {}});
      manifest.permissions.emplace(deny, Permission{deny, {}, {command}});
    }
  }
  return manifests;
}

std::vector<std::string> main_window_allowed_keys() {
  std::set<std::string> keys;
  for (const auto& [plugin, manifest] : own_manifests()) {
    auto withheld = own_withheld_permissions().find(plugin);
    for (const auto& [id, permission] : manifest.permissions) {
      // deny- permissions grant nothing, so only allow- ones are considered.
      if (!id.starts_with("allow-")) continue;
      // Withheld entries are matched by identifier, which drops database's get_track while its
      // other commands stay.
      if (withheld != own_withheld_permissions().end() &&
          std::ranges::find(withheld->second, id) != withheld->second.end())
        continue;
      // Keys use the raw command name with underscores, not the identifier, e.g.
      // plugin:database|get_all_tracks.
      for (const auto& command : permission.allowed) keys.insert(fmt::format("plugin:{}|{}", plugin, command));
    }
  }
  // Shell facility commands bypass manifests and withholding; a key that is also produced above is
  // kept only once by the set.
  for (const auto& [facility, commands] : shell_granted_commands())
    for (const auto& command : commands) keys.insert(fmt::format("plugin:{}|{}", facility, command));
  // Copying out of the set yields unique keys in byte order.
  return {keys.begin(), keys.end()};
}

std::vector<std::string> main_window_denied_keys() { return {"plugin:webview|print"}; }

const std::vector<std::string>& opener_url_scope() {
  static const std::vector<std::string> scope{"mailto:*", "tel:*", "http://*", "https://*"};
  return scope;
}

// Only window main receives an allow-list; the denied keys go into a field that is not keyed by
// window.
shell::Grants main_window_grants() {
  shell::Grants grants;
  auto allowed = main_window_allowed_keys();
  grants.allowed_by_window["main"] = {allowed.begin(), allowed.end()};
  auto denied = main_window_denied_keys();
  grants.denied = {denied.begin(), denied.end()};
  return grants;
}

}  // namespace sonavel::app
