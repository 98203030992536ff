#pragma once
// The shell's own display-free plugins: the log facility and key blocking.
#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "shell/log.hpp"

namespace shell {

struct LogSettings {
  std::filesystem::path folder;  // where the log file lives
  std::string file_name;         // without extension; the file is "<file_name>.log"
  log::Filter filter;
  std::uintmax_t max_file_size = 50000;
};

// Where the log file is, in the state registry once plugin "log" is set up (messages
// to the user point there).
struct LogFile {
  std::filesystem::path path;
};

// Plugin "log". Its setup installs the logger with three targets: standard output,
// the pages (event "log://log" with {level, message}, level 1 trace .. 5 error) and
// the size-limited file, and registers the `LogFile`. Its command "log" ({level, message}, same levels) writes a
// record of the page's own under the target "webview".
Plugin log_plugin(LogSettings settings);

// Page level (1 trace .. 5 error) of a record level, and back; nullopt when out of range.
int page_level(log::Level level);
std::optional<log::Level> level_from_page(std::int64_t level);

// Plugin "prevent-default": a start-up script blocking the browser shortcuts in `flags`.
Plugin prevent_default_plugin(std::uint32_t flags);

}  // namespace shell
