#pragma once
// Permission manifests of our own plugins and the resolved grant of window "main".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace sonavel::app {

// One permission of a plugin's manifest: allows or denies the listed commands.
struct Permission {
  std::string identifier;             // "allow-get-config"
  std::vector<std::string> allowed;   // command names as the plugin answers them
  std::vector<std::string> denied;
};

// A plugin's permission catalogue, ordered by identifier.
struct PermissionManifest {
  std::map<std::string, Permission> permissions;
};

// "allow-" / "deny-" followed by the command with "_" spelled "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The commands each of our own plugins answers, by plugin name.
const std::map<std::string, std::vector<std::string>>& own_plugin_commands();

// The manifests of our own plugins: an allow and a deny permission per command.
std::map<std::string, PermissionManifest> own_manifests();

// The command keys window "main" may call (ordered, byte order), and the keys
// refused to it whatever else is granted.
std::vector<std::string> main_window_allowed_keys();
std::vector<std::string> main_window_denied_keys();

// URL patterns the opener may open ("*" matches any run of characters).
const std::vector<std::string>& opener_url_scope();

// The grants as the shell's permission check consumes them.
shell::Grants main_window_grants();

}  // namespace sonavel::app
