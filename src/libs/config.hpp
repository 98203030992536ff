#pragma once
// The user's preferences: the `Config` record, its TOML file (config.toml) and JSON
// forms, the storage folder, and `ConfigManager`, the one owner of the running
// configuration.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/error.hpp"
#include "shell/json.hpp"

namespace sonavel {

enum class Repeat { All, One, None };
enum class DefaultView { Library, Artists, Playlists };
enum class SortBy { Artist, Album, Title, Duration, Genre };
enum class SortOrder { Asc, Dsc };
enum class TrackViewDensity { Normal, Compact };

// The names each value is written and read as (exact case).
std::string_view to_string(Repeat value);
std::string_view to_string(DefaultView value);
std::string_view to_string(SortBy value);
std::string_view to_string(SortOrder value);
std::string_view to_string(TrackViewDensity value);

// JSON readers for a single value, for command arguments (e.g. `defaultView`).
// Throw std::runtime_error with the reader's message on a bad value.
void from_json(const shell::Json& json, DefaultView& value);
void to_json(shell::Json& json, DefaultView value);

struct Config {
  std::string language = "zh-CN";
  std::string theme = "__system";
  std::optional<std::string> ui_accent_color;
  float audio_volume = 1.0f;
  std::optional<float> audio_playback_rate = 1.0f;
  bool audio_follow_playing_track = false;
  bool audio_muted = false;
  bool audio_shuffle = false;
  Repeat audio_repeat = Repeat::None;
  bool audio_stream_server = true;
  DefaultView default_view = DefaultView::Library;
  SortBy library_sort_by = SortBy::Artist;
  SortOrder library_sort_order = SortOrder::Asc;
  std::vector<std::string> library_folders;
  bool library_autorefresh = false;
  bool sleepblocker = false;
  bool auto_update_checker = true;
  bool notifications = false;
  TrackViewDensity track_view_density = TrackViewDensity::Normal;
  bool wayland_compat = false;
  bool menu_bar_visible = false;

  bool operator==(const Config&) const = default;
};

Config default_config();

// TOML form: one "key = value" line per key, absent optionals left out.
std::string config_to_toml(const Config& config);
// Reads a TOML document (no byte-order mark). Missing keys take their defaults,
// unknown keys are ignored; one bad value fails the whole read with the reader's message.
std::expected<Config, std::string> config_from_toml(std::string_view text);

// The numbers the player can use, as the page bounds them: a volume from 0 to 1 and
// a playback rate from 0.5 to 5 (or none). Each key holding anything else (not a
// number, infinite, out of range) is set to its default; returns one text per such
// key, e.g. "`audio_volume` must be a number from 0 to 1, not inf".
std::vector<std::string> reset_unusable_numbers(Config& config);

// JSON form: all keys in declaration order, absent optionals and non-finite numbers as null.
shell::Json config_to_json_value(const Config& config);
std::string config_to_json(const Config& config);
std::expected<Config, std::string> config_from_json(const shell::Json& json);

// The largest config.toml start-up reads: a larger file is no configuration file
// (the real one is a few hundred bytes), so no text beyond it may be saved either.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// Writes `config` to `path` so that the file is always either the old or the new
// text (`shell::files::write_file_atomically`: a private file in private folders
// when new; an existing one keeps its mode). Only a regular file is replaced: a
// device, FIFO, socket or folder at `path` or behind a link there is left as it is,
// with an error that names the file and what stands there.
Result<void> write_config_file(const std::filesystem::path& path, const Config& config);
// The same for any text.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text);
// The error of a failed write of `path`: the system's error, or for a node that is no
// regular file, "cannot write <path>: " and what stands there.
AppError file_write_error(const std::filesystem::path& path, std::error_code error);

// The user's configuration directory: XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();
// The storage folder (configuration directory + "sonavel"). Ends the process with
// "Get config dir" when there is no configuration directory at all.
std::filesystem::path get_storage_dir();

// The running configuration. Readers get copies; a writer changes the record under
// the write lock (`update`), releases it, then calls `save_config`.
class ConfigManager {
 public:
  ConfigManager(std::filesystem::path path, Config config);

  const std::filesystem::path& path() const { return path_; }
  Config read_config() const;
  // Writes the current record to the file. Saves are serialised, so the file always
  // ends with the latest record.
  Result<void> save_config() const;

  // Changes the record in memory under the write lock; does not save.
  template <class F>
  void update(F&& change) {
    std::unique_lock lock(mutex_);
    change(config_);
  }

  Result<void> set_sleepblocker_flag(bool value);
  Result<void> set_menu_bar_flag(bool value);

  // What start-up did about a config.toml it could not use (kept a copy, left a
  // folder in place ...), for the log once it is running; taking them clears them.
  void set_startup_notes(std::vector<std::string> notes);
  std::vector<std::string> take_startup_notes();

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  mutable std::mutex save_mutex_;
  Config config_;
  std::mutex notes_mutex_;
  std::vector<std::string> startup_notes_;
};

}  // namespace sonavel
