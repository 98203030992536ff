#pragma once
// The log facility: records with a level and a target (the emitting module's path,
// e.g. "sonavel::plugins::db"), written to every installed sink as one formatted line.
// Until `install` runs, records go nowhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace shell::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// A sink receives the already formatted line (no trailing newline) and the record.
using Sink = std::function<void(const Record&, std::string_view line)>;

// "[YYYY-MM-DD][HH:MM:SS][<colour>LEVEL<reset>][target] message", date and time in UTC.
// The message is written with its control characters escaped, so a value in it (a file
// name, a playlist name, a page's console text) can neither end the line and forge the
// next one nor drive the terminal: "\n", "\r", "\x1b" for the other C0 controls and
// DEL, "\u{9b}" for the C1 controls (which terminals also obey). Nothing else changes,
// so an already escaped text (a path in quoted form) stays as it is. A tab stays too:
// it neither ends a line nor drives a terminal, and page texts and stack traces indent
// with it.
std::string format_line(const Record& record);
std::string_view level_name(Level level);

// Level filter: info and above; records whose target is `quiet_target` or below it
// ("taglib", "taglib::...") only at error.
struct Filter {
  Level max_level = Level::Info;
  std::string quiet_target;
  bool admits(Level level, std::string_view target) const;
};

// Installs the logger (replacing any earlier one). Thread-safe; sinks are called
// under one lock, so lines never interleave.
void install(Filter filter, std::vector<Sink> sinks);
void uninstall();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// The clock that stamps records; tests install a fixed one. Null restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// Standard output sink.
Sink stdout_sink();

// File sink with a size limit: a file already holding `limit` bytes or more when
// opened is deleted and begun anew; a write that would take a non-empty file past
// `limit` first does the same. Keeps writing if the file is deleted under it. A file
// or folder it creates is private to the user (0600, 0700).
class FileSink {
 public:
  FileSink(std::filesystem::path path, std::uintmax_t limit = 50000);
  ~FileSink();
  void write_line(std::string_view line);
  Sink sink();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell::log
