#pragma once
// Plugin "config": the page's way to the configuration (see libs/config.hpp).
#include <memory>
#include <string>
#include <string_view>

#include "libs/config.hpp"
#include "shell/app.hpp"
#include "shell/json.hpp"

namespace sonavel {

namespace plugins {

// Command argument `key` as sent, null included; the shell's missing-key refusal otherwise.
std::expected<const shell::Json*, shell::Json> raw_arg(const shell::Invocation& invocation, std::string_view key);
// The shell's refusal for an argument that cannot be read, with the reader's message.
shell::Json invalid_arg(const shell::Invocation& invocation, std::string_view key, std::string_view reason);

// The page's start-up globals: the configuration as loaded and the platform name.
std::string config_init_script(const Config& config);

// Plugin "config": get_config, set_config, get_storage_dir; its setup registers the
// manager as state ("configManager").
shell::Plugin config_plugin(std::shared_ptr<ConfigManager> manager);

}  // namespace plugins

}  // namespace sonavel
