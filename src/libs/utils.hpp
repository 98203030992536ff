#pragma once
// Small shared utilities: a section timer, the extension test, the recursive folder
// walk and the lookup of window "main".
#include <array>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace sonavel {

// The audio file extensions the library knows, matched exactly (no case folding).
inline constexpr std::array<std::string_view, 9> SUPPORTED_TRACK_EXTENSIONS{
    "mp3", "aac", "m4a", "3gp", "wav", "ogg", "opus", "flac", "weba"};

// Times a section of work. `complete()` logs "<label> (<elapsed>)" at info level with
// target "sonavel::libs::utils"; a logger dropped without completing logs nothing.
class TimeLogger {
 public:
  explicit TimeLogger(std::string label);
  void complete() const;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
};

// A duration written with two decimals in the largest unit that fits (s, ms, µs, ns),
// rounded half to even: 1.23s, 456.79ms, 5.00ns.
std::string format_duration(std::chrono::nanoseconds duration);

// The final component of `path` as a walk names entries ("" when there is none: a
// root, "." or "..").
std::string_view file_name_of(const std::filesystem::path& path);

// True when the path's extension (after the last "." of its final component, a
// leading dot not counting) equals one of `extensions` byte for byte.
bool has_extension_in(const std::filesystem::path& path, std::span<const std::string_view> extensions);

// Every entry under `start` (the start included) whose extension is in `extensions`,
// depth first, in directory order. Follows symbolic links (skipping links back into
// an ancestor), skips names that begin with "." or are not UTF-8 and does not enter
// such folders; unreadable or vanished entries are passed over silently.
std::vector<std::filesystem::path> scan_dir(const std::filesystem::path& start,
                                            std::span<const std::string_view> extensions);

// Bounds for a walk that must stay cheap whatever lies below its start.
struct WalkLimits {
  // Levels of folders entered below the start: 1 reads the start's own entries only.
  std::size_t max_depth = static_cast<std::size_t>(-1);
  // Entries looked at below the start, in walk order; the rest are passed over.
  std::size_t max_entries = static_cast<std::size_t>(-1);
};
// The same walk, stopped at `limits`.
std::vector<std::filesystem::path> scan_dir(const std::filesystem::path& start,
                                            std::span<const std::string_view> extensions, const WalkLimits& limits);

// A folder the walk could not open because the process ran out of what opening it
// takes (file descriptors, memory): its files are unknown, so the walk is incomplete.
struct WalkFailure {
  std::filesystem::path folder;
  int error;  // EMFILE, ENFILE or ENOMEM
};

// `scan_dir` for several extension lists in one walk: `found[k]` gets the entries whose
// extension is in `lists[k]`, in walk order. Folders that could not be opened for lack
// of resources are added to `failures` when it is given (other unreadable entries are
// passed over as in `scan_dir`).
void scan_dir_lists(const std::filesystem::path& start, std::span<const std::span<const std::string_view>> lists,
                    std::span<std::vector<std::filesystem::path>> found, std::vector<WalkFailure>* failures,
                    const WalkLimits& limits = {});

// [main] Window "main", or nullptr when it does not exist.
shell::Window* get_main_window(shell::App& app);

}  // namespace sonavel
