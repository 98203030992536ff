#include "libs/database/scan.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "libs/database/db_state.hpp"
#include "libs/database/m3u.hpp"
#include "libs/database/queries.hpp"
#include "libs/track/track.hpp"
#include "libs/utils.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "sonavel::plugins::db";
constexpr std::string_view PROGRESS_EVENT = "LibraryScanProgress";
// SQLite takes at most 32766 variables; the id lookup binds every id twice.
constexpr std::size_t ID_LOOKUP_CHUNK = 16000;

Result<std::unordered_set<std::string>> library_track_ids(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM tracks");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::unordered_set<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.insert(std::move(*id));
  }
  return ids;
}

// Drops files that are already in the library under another form of their path
// (reached through a link) and files met more than once in this scan (overlapping
// folders, links), keeping the first. Returns how many were dropped.
Result<std::uint64_t> drop_duplicate_files(db::Connection& conn, std::vector<fs::path>& files) {
  std::vector<std::optional<std::string>> ids(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const auto& range) {
    // No warning here: the read that follows reports a file's trouble.
    std::error_code ec;
    for (std::size_t i = range.begin(); i != range.end(); ++i) ids[i] = track::canonical_track_id(files[i], ec);
  });
  auto known = library_track_ids(conn);
  if (!known) return std::unexpected(std::move(known.error()));
  std::unordered_set<std::string> seen;
  std::vector<fs::path> kept;
  kept.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ids[i] && (known->contains(*ids[i]) || !seen.insert(*ids[i]).second)) continue;
    kept.push_back(std::move(files[i]));
  }
  const std::uint64_t dropped = files.size() - kept.size();
  files = std::move(kept);
  return dropped;
}

// Number of distinct library tracks among `ids`, looked up in chunks SQLite accepts.
Result<std::size_t> count_library_tracks(db::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  std::size_t found = 0;
  for (std::size_t start = 0; start < unique.size(); start += ID_LOOKUP_CHUNK) {
    const std::size_t n = std::min(ID_LOOKUP_CHUNK, unique.size() - start);
    auto tracks = get_tracks_by_ids(conn, std::span<const std::string>(unique).subspan(start, n));
    if (!tracks) return std::unexpected(std::move(tracks.error()));
    found += tracks->size();
  }
  return found;
}

// All tracks in one transaction; on any failure it is rolled back and nothing stays.
Result<void> store_tracks(db::Connection& conn, const std::vector<Track>& tracks, bool refresh) {
  auto transaction = db::Transaction::begin(conn);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const auto& track : tracks) {
    // A refresh only rewrites tracks already in the library; unknown ids change nothing.
    if (refresh) {
      if (auto updated = update_track(conn, track); !updated) return std::unexpected(std::move(updated.error()));
    } else if (auto inserted = insert_track(conn, track); !inserted) {
      return inserted;
    }
  }
  return transaction->commit();
}

Result<void> import_playlists(db::Connection& conn, const std::vector<std::string>& import_paths, ScanResult& result) {
  auto files = collect_scan_files(import_paths, SUPPORTED_PLAYLIST_EXTENSIONS);
  auto playlists = get_playlists_sorted(conn);
  if (!playlists) return std::unexpected(std::move(playlists.error()));
  std::unordered_set<std::string> imported;
  for (const auto& playlist : *playlists) {
    if (playlist.import_path) imported.insert(normalized_path_key(*playlist.import_path));
  }
  // Already imported files are dropped; a file met twice (overlapping folders or a
  // link) is imported once.
  std::unordered_set<std::string> seen;
  std::vector<fs::path> pending;
  std::uint64_t duplicates = 0;
  for (auto& file : files) {
    if (imported.contains(normalized_path_key(file))) continue;
    std::error_code ec;
    const auto canonical = fs::canonical(file, ec);
    if (!seen.insert(ec ? normalized_path_key(file) : canonical.string()).second) {
      ++duplicates;
      continue;
    }
    pending.push_back(std::move(file));
  }
  if (duplicates > 0) {
    shell::log::warn(LOG_TARGET, "Skipping {} playlist file(s) found more than once", duplicates);
    result.duplicates += duplicates;
  }
  shell::log::info(LOG_TARGET, "Found {} playlist(s) to import", pending.size());

  for (const auto& file : pending) {
    auto entries = read_m3u_entries(file, file.parent_path());
    if (!entries) {
      shell::log::warn(LOG_TARGET, "Failed to read playlist {}: {}", path_quoted(file), entries.error().display());
      ++result.playlist_failures;
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(entries->size());
    for (const auto& entry : *entries) {
      if (auto id = generate_track_id(entry)) ids.push_back(std::move(*id));
    }
    const auto stem = file.stem();
    const std::string lossy = path_lossy(stem);
    const std::string name = lossy == stem.native() ? lossy : "unknown playlist";

    auto found = count_library_tracks(conn, ids);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found != ids.size()) {
      shell::log::warn(LOG_TARGET, "Playlist track mismatch ({} from playlist, {} from library)", entries->size(),
                       *found);
    }
    shell::log::info(LOG_TARGET, "Creating playlist \"{}\" ({} tracks)", name, ids.size());
    auto inserted = insert_playlist(conn, name, std::move(ids), path_lossy(file));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    ++result.playlist_count;
  }
  return {};
}

}  // namespace

void to_json(shell::Json& j, const ScanProgress& p) {
  j = shell::Json::object();
  j["current"] = p.current;
  j["total"] = p.total;
}

void to_json(shell::Json& j, const ScanResult& r) {
  j = shell::Json::object();
  j["track_count"] = r.track_count;
  j["track_failures"] = r.track_failures;
  j["playlist_count"] = r.playlist_count;
  j["playlist_failures"] = r.playlist_failures;
}

std::string normalized_path_key(const fs::path& path) {
  std::string key;
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "/") {
      key = "/";
      continue;
    }
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
  }
  return key;
}

std::vector<fs::path> collect_scan_files(const std::vector<std::string>& folders,
                                         std::span<const std::string_view> extensions) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    auto found = scan_dir(folder, extensions);
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return files;
}

void emit_scan_progress(shell::App& app, std::uint64_t current, std::uint64_t total) {
  app.emit(PROGRESS_EVENT, shell::Json(ScanProgress{current, total}));
}

std::vector<Track> read_tracks_parallel(const std::vector<fs::path>& files,
                                        const std::function<void(std::uint64_t, std::uint64_t)>& on_progress) {
  const std::uint64_t total = files.size();
  std::atomic<std::uint64_t> counter{1};
  std::vector<std::optional<Track>> slots(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const std::uint64_t n = counter.fetch_add(1);
      if (n % SCAN_PROGRESS_STEP == 0 || n == total) on_progress(n, total);
      try {
        if (auto track = get_track_from_file(files[i])) slots[i] = std::move(*track);
      } catch (const std::exception& e) {
        shell::log::warn("sonavel::libs::track", "Failed to get ID3 tags: \"{}\". File {}", e.what(),
                         path_quoted(files[i]));
      }
    }
  });
  std::vector<Track> tracks;
  tracks.reserve(files.size());
  for (auto& slot : slots) {
    if (slot) tracks.push_back(std::move(*slot));
  }
  return tracks;
}

Result<ScanResult> import_library_locked(shell::App& app, db::Connection& conn,
                                         const std::vector<std::string>& import_paths, bool refresh) {
  const bool has_main = app.run_on_main_sync([&app] { return get_main_window(app) != nullptr; });
  if (!has_main) shell::log::warn(LOG_TARGET, "Window \"main\" not found: scan progress will not be shown");
  const auto progress = [&](std::uint64_t current, std::uint64_t total) {
    if (has_main) emit_scan_progress(app, current, total);
  };

  shell::log::info(LOG_TARGET, "Importing paths to library:");
  for (const auto& path : import_paths) shell::log::info(LOG_TARGET, "  - {}", path_quoted(path));

  ScanResult result;
  auto files = collect_scan_files(import_paths, SUPPORTED_TRACK_EXTENSIONS);
  const std::uint64_t found = files.size();

  if (!refresh) {
    auto paths = get_track_paths(conn);
    if (!paths) return std::unexpected(std::move(paths.error()));
    std::unordered_set<std::string> known;
    known.reserve(paths->size());
    for (const auto& path : *paths) known.insert(normalized_path_key(path));
    std::erase_if(files, [&](const fs::path& file) { return known.contains(normalized_path_key(file)); });
    shell::log::info(LOG_TARGET, "Skipping {} files that are already in the library", found - files.size());

    auto duplicates = drop_duplicate_files(conn, files);
    if (!duplicates) return std::unexpected(std::move(duplicates.error()));
    if (*duplicates > 0) {
      shell::log::warn(LOG_TARGET,
                       "Skipping {} files found more than once or already in the library under another path",
                       *duplicates);
    }
    result.duplicates = *duplicates;
  }

  const std::uint64_t total = files.size();
  shell::log::info(LOG_TARGET, "Found {} files to import", total);
  shell::log::info(LOG_TARGET, "{} tracks already imported (they will be skipped)", found - total);

  progress(0, total);
  shell::log::info(LOG_TARGET, "Importing ID3 tags from {} files", total);
  TimeLogger scan_timer("Scanned all id3 tags");
  const auto tracks = read_tracks_parallel(files, [&](std::uint64_t n, std::uint64_t all) {
    shell::log::info(LOG_TARGET, "Processing tracks {}/{}", n, all);
    progress(n, all);
  });
  result.track_count = tracks.size();
  result.track_failures = total - tracks.size();
  shell::log::info(LOG_TARGET, "{} tracks successfully scanned", result.track_count);
  shell::log::info(LOG_TARGET, "{} tracks failed to be scanned", result.track_failures);
  scan_timer.complete();

  TimeLogger insert_timer("Inserted tracks");
  if (auto stored = store_tracks(conn, tracks, refresh); !stored) return std::unexpected(std::move(stored.error()));
  insert_timer.complete();

  if (auto imported = import_playlists(conn, import_paths, result); !imported) {
    return std::unexpected(std::move(imported.error()));
  }
  return result;
}

Result<ScanResult> import_library(shell::App& app, DBState& state, std::vector<std::string> import_paths,
                                  bool refresh) {
  auto guard = state.lock_db();
  return import_library_locked(app, guard.conn(), import_paths, refresh);
}

}  // namespace sonavel
