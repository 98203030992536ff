#include "libs/database/scan.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>

#include <sys/stat.h>

#include <climits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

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

// The id of every file, as `track::canonical_track_id` gives it, on the pool. The
// files of one folder come one after another from the walk, so the folder is
// resolved once: a file that exists and is no link has its folder's canonical path
// followed by its own name. Anything else is resolved on its own. No warning here:
// the read that follows reports a file's trouble.
std::vector<ResolvedTrackId> resolve_track_ids(const std::vector<fs::path>& files) {
  std::vector<ResolvedTrackId> ids(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 64), [&](const auto& range) {
    std::string folder;                 // the last folder resolved on this thread
    std::optional<std::string> folder_canonical;
    std::string canonical;
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      auto& out = ids[i];
      const std::string& path = files[i].native();
      const auto slash = path.rfind('/');
      const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
      struct stat st {};
      bool shortcut = !name.empty() && name != "." && name != ".." && ::lstat(path.c_str(), &st) == 0 &&
                      !S_ISLNK(st.st_mode);
      if (shortcut) {
        const std::string_view parent = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
        if (parent != folder || folder.empty()) {
          folder.assign(parent);
          std::error_code ec;
          const auto resolved = fs::canonical(folder, ec);
          folder_canonical = ec ? std::nullopt : std::optional<std::string>(resolved.native());
        }
        shortcut = folder_canonical.has_value();
        if (shortcut) {
          canonical = *folder_canonical;
          if (canonical.empty() || canonical.back() != '/') canonical += '/';
          canonical += name;
          shortcut = canonical.size() < PATH_MAX;
        }
      }
      if (shortcut) {
        out.id = track::uuid_v3_oid(path_lossy(fs::path(canonical)));
      } else {
        out.id = track::canonical_track_id(files[i], out.error);
      }
    }
  });
  return ids;
}

// Drops files that are already in the library under another form of their path
// (reached through a link), given the library's ids, and files met more than once in
// this scan (overlapping folders, links), keeping the first. Returns how many were
// dropped; `resolved` gets the id (or the resolution error) of each file kept, for
// the read to reuse.
std::uint64_t drop_duplicate_files(const std::unordered_set<std::string>& known, std::vector<fs::path>& files,
                                   std::vector<ResolvedTrackId>& resolved) {
  auto ids = resolve_track_ids(files);
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  std::vector<fs::path> kept;
  kept.reserve(files.size());
  resolved.clear();
  resolved.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ids[i].id && (known.contains(*ids[i].id) || !seen.insert(*ids[i].id).second)) continue;
    kept.push_back(std::move(files[i]));
    resolved.push_back(ids[i]);  // copied: `seen` views the ids in `ids`
  }
  const std::uint64_t dropped = files.size() - kept.size();
  files = std::move(kept);
  return dropped;
}

// The stored paths, in their component-wise key form.
Result<std::unordered_set<std::string>> library_path_keys(db::Connection& conn) {
  auto paths = get_track_paths(conn);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::unordered_set<std::string> keys;
  keys.reserve(paths->size());
  for (const auto& path : *paths) keys.insert(normalized_path_key(path));
  return keys;
}

// Drops the files whose path is stored already (compared component-wise); the order
// of the others stays.
void drop_known_paths(std::vector<fs::path>& files, const std::unordered_set<std::string>& known) {
  if (known.empty()) return;
  std::vector<char> stored(files.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 256), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) stored[i] = known.contains(normalized_path_key(files[i]));
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stored[i]) continue;
    if (kept != i) files[kept] = std::move(files[i]);
    ++kept;
  }
  files.resize(kept);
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

// Writes the tracks of one scan in one transaction, in the order they are handed
// over, while the pool is still reading. The first failure ends the writing; the
// transaction is then rolled back when the writer goes, so nothing of the scan stays.
class TrackWriter {
 public:
  TrackWriter(db::Connection& conn, bool refresh) : conn_(conn), refresh_(refresh) {
    auto transaction = db::Transaction::begin(conn);
    if (transaction) transaction_.emplace(std::move(*transaction));
    else error_.emplace(std::move(transaction.error()));
  }

  void write(const Track& track) {
    if (error_) return;
    // A refresh only rewrites tracks already in the library; unknown ids change nothing.
    if (refresh_) {
      if (auto updated = update_track(conn_, track); !updated) error_.emplace(std::move(updated.error()));
    } else if (auto inserted = insert_track(conn_, track); !inserted) {
      error_.emplace(std::move(inserted.error()));
    }
  }

  Result<void> commit() {
    if (error_) return std::unexpected(std::move(*error_));
    return transaction_->commit();
  }

 private:
  db::Connection& conn_;
  bool refresh_;
  std::optional<db::Transaction> transaction_;
  std::optional<AppError> error_;
};

// Reads `files` on the parallel pool and hands each track that could be read to
// `take`, in the order of `files`, on the calling thread, as soon as it and every
// file before it are done. Threads claim the files in list order, numbering them
// 1, 2, ... as they start; every SCAN_PROGRESS_STEP-th and the last start is
// reported through `on_progress`. The calling thread reads too, between hand-overs.
void read_tracks_in_order(const std::vector<fs::path>& files, const std::vector<ResolvedTrackId>* resolved,
                          const std::function<void(std::uint64_t, std::uint64_t)>& on_progress,
                          const std::function<void(Track&&)>& take) {
  const std::size_t total = files.size();
  std::vector<std::optional<Track>> slots(total);
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[total]);
  for (std::size_t i = 0; i < total; ++i) done[i].store(false, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};  // the claim counter: file i is number i + 1

  // Claims and reads one file; false when none is left.
  const auto read_one = [&]() -> bool {
    const std::size_t i = next.fetch_add(1);
    if (i >= total) return false;
    try {
      const std::uint64_t n = i + 1;
      if (n % SCAN_PROGRESS_STEP == 0 || n == total) on_progress(n, total);
      auto track = resolved ? get_track_from_file(files[i], (*resolved)[i]) : get_track_from_file(files[i]);
      if (track) slots[i] = std::move(*track);
    } catch (const std::exception& e) {
      shell::log::warn("sonavel::libs::track", "Failed to get ID3 tags: \"{}\". File {}", e.what(),
                       path_quoted(files[i]));
    } catch (...) {
    }
    done[i].store(true, std::memory_order_release);
    done[i].notify_one();
    return true;
  };

  tbb::task_group readers;
  const int helpers = std::max(0, tbb::this_task_arena::max_concurrency() - 1);
  for (int k = 0; k < helpers; ++k) {
    readers.run([&] {
      while (read_one()) {
      }
    });
  }
  std::size_t handed = 0;
  const auto hand_over_ready = [&] {
    while (handed < total && done[handed].load(std::memory_order_acquire)) {
      if (slots[handed]) take(std::move(*slots[handed]));
      slots[handed].reset();
      ++handed;
    }
  };
  while (read_one()) hand_over_ready();
  while (handed < total) {
    done[handed].wait(false, std::memory_order_acquire);
    hand_over_ready();
  }
  readers.wait();
}

// The audio files and the playlist files of the folders, in one walk of each folder.
struct ScanFiles {
  std::vector<fs::path> tracks;
  std::vector<fs::path> playlists;
  std::vector<WalkFailure> failures;
};

ScanFiles collect_scan_lists(const std::vector<std::string>& folders) {
  ScanFiles out;
  const std::span<const std::string_view> lists[] = {SUPPORTED_TRACK_EXTENSIONS, SUPPORTED_PLAYLIST_EXTENSIONS};
  for (const auto& folder : folders) {
    std::vector<fs::path> found[2];
    scan_dir_lists(folder, lists, found, &out.failures);
    if (out.tracks.empty()) out.tracks = std::move(found[0]);
    else out.tracks.insert(out.tracks.end(), std::make_move_iterator(found[0].begin()), std::make_move_iterator(found[0].end()));
    out.playlists.insert(out.playlists.end(), std::make_move_iterator(found[1].begin()),
                         std::make_move_iterator(found[1].end()));
  }
  return out;
}

Result<void> import_playlists(db::Connection& conn, std::vector<fs::path> files, ScanResult& result) {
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
  std::vector<Track> tracks;
  tracks.reserve(files.size());
  read_tracks_in_order(files, nullptr, on_progress, [&](Track&& track) { tracks.push_back(std::move(track)); });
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
  // One walk finds the audio files and the playlists, on the pool, while this thread
  // reads what the library already holds.
  ScanFiles walked;
  tbb::task_group walking;
  walking.run([&] { walked = collect_scan_lists(import_paths); });
  std::optional<Result<std::unordered_set<std::string>>> known_paths, known_ids;
  if (!refresh) {
    known_paths.emplace(library_path_keys(conn));
    if (*known_paths) known_ids.emplace(library_track_ids(conn));
  }
  walking.wait();
  if (!walked.failures.empty()) {
    // Folders whose files are unknown: reading nothing is not a scan that worked.
    for (const auto& failure : walked.failures) {
      shell::log::warn(LOG_TARGET, "Failed to read folder {}: {}", path_quoted(failure.folder),
                       AppError::io_errno(failure.error).display());
    }
    return std::unexpected(AppError::io_errno(walked.failures.front().error));
  }
  auto& files = walked.tracks;
  std::vector<ResolvedTrackId> resolved;  // filled by the duplicate check
  const std::uint64_t found = files.size();

  if (!refresh) {
    if (!*known_paths) return std::unexpected(std::move(known_paths->error()));
    drop_known_paths(files, **known_paths);
    shell::log::info(LOG_TARGET, "Skipping {} files that are already in the library", found - files.size());

    if (!*known_ids) return std::unexpected(std::move(known_ids->error()));
    const std::uint64_t duplicates = drop_duplicate_files(**known_ids, files, resolved);
    if (duplicates > 0) {
      shell::log::warn(LOG_TARGET,
                       "Skipping {} files found more than once or already in the library under another path",
                       duplicates);
    }
    result.duplicates = duplicates;
  }

  const std::uint64_t total = files.size();
  shell::log::info(LOG_TARGET, "Found {} files to import", total);
  shell::log::info(LOG_TARGET, "{} tracks already imported (they will be skipped)", found - total);

  progress(0, total);
  shell::log::info(LOG_TARGET, "Importing ID3 tags from {} files", total);
  TimeLogger scan_timer("Scanned all id3 tags");
  // The tracks are written while the pool reads: the one transaction is begun first
  // and committed once every file is read.
  TimeLogger insert_timer("Inserted tracks");
  TrackWriter writer(conn, refresh);
  std::uint64_t read = 0;
  read_tracks_in_order(
      files, refresh ? nullptr : &resolved,
      [&](std::uint64_t n, std::uint64_t all) {
        shell::log::info(LOG_TARGET, "Processing tracks {}/{}", n, all);
        progress(n, all);
      },
      [&](Track&& track) {
        ++read;
        writer.write(track);
      });
  result.track_count = read;
  result.track_failures = total - read;
  shell::log::info(LOG_TARGET, "{} tracks successfully scanned", result.track_count);
  shell::log::info(LOG_TARGET, "{} tracks failed to be scanned", result.track_failures);
  scan_timer.complete();

  if (auto stored = writer.commit(); !stored) return std::unexpected(std::move(stored.error()));
  insert_timer.complete();

  if (auto imported = import_playlists(conn, std::move(walked.playlists), result); !imported) {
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
