#pragma once
// The library scan: walks folders for audio files and M3U playlists, reads the
// tags of new (or, when refreshing, all) files in parallel while reporting
// progress to the page, stores the tracks in one transaction and imports the
// playlists not imported before.
//
// The "database" plugin's `scan_library` command calls `import_library` with the
// `importPaths` and `refresh` arguments and answers with the `ScanResult` as JSON,
// or the error's display text. `import_library` takes the library lock itself and
// holds it for the whole scan.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/database/records.hpp"
#include "libs/error.hpp"
#include "shell/json.hpp"

namespace shell {
class App;
}

namespace sonavel {

class DBState;

namespace db {
class Connection;
}

// Payload of the `LibraryScanProgress` event.
struct ScanProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  bool operator==(const ScanProgress&) const = default;
};

// Result of a scan.
struct ScanResult {
  std::uint64_t track_count = 0;       // tracks read successfully
  std::uint64_t track_failures = 0;    // files to import minus tracks read
  std::uint64_t playlist_count = 0;    // playlists created
  std::uint64_t playlist_failures = 0; // playlist files that could not be opened
  // Files met more than once (overlapping folders, links to one file): scanned once.
  // Not part of the JSON result.
  std::uint64_t duplicates = 0;
  bool operator==(const ScanResult&) const = default;
};

void to_json(shell::Json& j, const ScanProgress& p);
void to_json(shell::Json& j, const ScanResult& r);

inline constexpr std::uint64_t SCAN_PROGRESS_STEP = 200;
inline constexpr std::array<std::string_view, 1> SUPPORTED_PLAYLIST_EXTENSIONS{"m3u"};

// Scans `import_paths` into the library held by `state` (taking its lock for the
// whole scan). Without `refresh`, files already in the library are skipped and the
// new ones inserted; with `refresh`, every file is re-read and the tracks already
// in the library are updated (new files are counted but not stored).
Result<ScanResult> import_library(shell::App& app, DBState& state, std::vector<std::string> import_paths,
                                  bool refresh);

// The same on a connection whose lock the caller already holds.
Result<ScanResult> import_library_locked(shell::App& app, db::Connection& conn,
                                         const std::vector<std::string>& import_paths, bool refresh);

// `scan_dir` over each folder in order, results concatenated.
std::vector<std::filesystem::path> collect_scan_files(const std::vector<std::string>& folders,
                                                      std::span<const std::string_view> extensions);

// Sends `LibraryScanProgress` {current, total} to every web view. Any thread.
void emit_scan_progress(shell::App& app, std::uint64_t current, std::uint64_t total);

// Reads every file on the parallel pool, numbering the files in the order threads
// claim them from `counter` (which starts at 1) and reporting every
// SCAN_PROGRESS_STEP-th and the last through `on_progress`. The tracks that could be
// read come back in the order of `files`; failures are left out (`nullopt` slots
// are dropped).
std::vector<Track> read_tracks_parallel(const std::vector<std::filesystem::path>& files,
                                        const std::function<void(std::uint64_t, std::uint64_t)>& on_progress);

// Component-wise path equality key: repeated separators, "." components and a
// trailing separator do not matter; ".." and links are kept as written.
std::string normalized_path_key(const std::filesystem::path& path);

}  // namespace sonavel
