#include "libs/init.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sonavel {

Result<void> migrate_config_folder() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(AppError::io_message("Could not find config directory"));
  return migrate_config_folder(*dir);
}

Result<void> migrate_config_folder(const std::filesystem::path& config_dir) {
  namespace fs = std::filesystem;
  const fs::path old_dir = config_dir / "./quorvel";
  const fs::path new_dir = config_dir / "./sonavel";
  std::error_code ec;
  const bool old_exists = fs::exists(old_dir, ec);
  const bool new_exists = fs::exists(new_dir, ec);
  if (!old_exists || new_exists) return {};
  fs::rename(old_dir, new_dir, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  std::puts("Renamed config folder from quorvel to sonavel");
  std::fflush(stdout);
  return {};
}

std::optional<Config> parse_config_file(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto config = config_from_toml(bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Result<std::shared_ptr<ConfigManager>> load_config() { return load_config(get_storage_dir()); }

Result<std::shared_ptr<ConfigManager>> load_config(const std::filesystem::path& storage_dir) {
  const auto path = storage_dir / "config.toml";
  std::optional<Config> config;
  if (std::ifstream in{path, std::ios::binary}) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.good() || in.eof()) config = parse_config_file(bytes.str());
  }
  if (!config) config = default_config();
  if (auto written = write_config_file(path, *config); !written) return std::unexpected(written.error());
  return std::make_shared<ConfigManager>(path, std::move(*config));
}

}  // namespace sonavel
