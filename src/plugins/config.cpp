/*
 * Connects the page to the configuration. The init script puts the configuration as loaded into
 * page globals. The three commands reach the ConfigManager that setup registers as state under
 * "configManager", so they fail with the state error until setup has run. raw_arg and invalid_arg
 * build the shell's refusal texts for arguments and are also used by other plugins. set_config
 * refuses the whole request when the argument is missing, cannot be parsed, holds unusable
 * numbers, or would be too large to read back, before anything is replaced or saved.
 */
#include "plugins/config.hpp"

#include "libs/error.hpp"
#include "shell/log.hpp"

namespace sonavel {

// ---------------------------------------------------------------- plugin

namespace plugins {

// The JSON from config_to_json is placed as a script literal, and the platform string is always
// "linux".
std::string config_init_script(const Config& config) {
  return fmt::format(
      "\n            window.__QUORVEL_INITIAL_CONFIG = {};\n            window.__QUORVEL_PLATFORM = \"{}\";\n        ",
      config_to_json(config), "linux");
}

// The returned pointer points into the invocation's arguments and is valid only while they are.
// Arguments that are not an object count as missing.
std::expected<const shell::Json*, shell::Json> raw_arg(const shell::Invocation& invocation, std::string_view key) {
  const auto& args = invocation.args();
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return &*it;
  }
  return std::unexpected(shell::Json(
      shell::invalid_args_text(key, invocation.command(), shell::missing_key_reason(invocation.command(), key))));
}

shell::Json invalid_arg(const shell::Invocation& invocation, std::string_view key, std::string_view reason) {
  return shell::Json(shell::invalid_args_text(key, invocation.command(), reason));
}

namespace {

constexpr std::string_view kStateField = "configManager";

shell::InvokeResult get_config(shell::Invocation& invocation) {
  auto manager = invocation.state<ConfigManager>(kStateField);
  if (!manager) return std::unexpected(manager.error());
  return config_to_json_value((*manager)->read_config());
}

shell::InvokeResult set_config(shell::Invocation& invocation) {
  auto manager = invocation.state<ConfigManager>(kStateField);
  if (!manager) return std::unexpected(manager.error());
  auto arg = raw_arg(invocation, "config");
  if (!arg) return std::unexpected(arg.error());
  auto config = config_from_json(**arg);
  if (!config) return std::unexpected(invalid_arg(invocation, "config", config.error()));
  // Any problem reported refuses the request with the first one, and nothing is stored.
  if (const auto problems = reset_unusable_numbers(*config); !problems.empty()) {
    return std::unexpected(invalid_arg(invocation, "config", problems.front()));
  }
  // A file the next start would not read would cost the user every setting.
  if (const std::size_t size = config_to_toml(*config).size(); size > kMaxConfigFileBytes) {
    return std::unexpected(invalid_arg(
        invocation, "config",
        fmt::format("the settings would take {} bytes in config.toml, more than the {} bytes read at start", size,
                    kMaxConfigFileBytes)));
  }
  (*manager)->update([&](Config& c) { c = std::move(*config); });
  // The new configuration is already in place in the manager before this save runs.
  if (auto saved = (*manager)->save_config(); !saved) return std::unexpected(to_invoke_error(saved.error()));
  return nullptr;
}

shell::InvokeResult storage_dir(shell::Invocation&) {
  const auto dir = get_storage_dir();
  // The answer is a JSON string, so a path that is not valid UTF-8 is refused rather than sent
  // lossily.
  if (!is_valid_utf8(dir.native())) {
    return std::unexpected(
        to_invoke_error(AppError::unknown("The storage folder's path is not valid UTF-8: " + path_lossy(dir))));
  }
  return shell::Json(dir.native());
}

}  // namespace

shell::Plugin config_plugin(std::shared_ptr<ConfigManager> manager) {
  shell::Plugin plugin;
  plugin.name = "config";
  // The script is built once, from the configuration at the time the plugin is made; later changes
  // do not alter it.
  plugin.init_script = config_init_script(manager->read_config());
  plugin.setup = [manager](shell::App& app) -> std::expected<void, std::string> {
    app.manage(manager);  // keeps an already registered manager
    // The log runs from here on: say what start-up did about an unusable config.toml.
    for (const auto& note : manager->take_startup_notes()) shell::log::warn("sonavel::libs::init", "{}", note);
    return {};
  };
  plugin.commands.emplace("get_config", shell::Command{shell::CommandMode::Sync, get_config});
  plugin.commands.emplace("set_config", shell::Command{shell::CommandMode::Sync, set_config});
  plugin.commands.emplace("get_storage_dir", shell::Command{shell::CommandMode::Sync, storage_dir});
  return plugin;
}

}  // namespace plugins

}  // namespace sonavel
