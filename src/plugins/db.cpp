#include "plugins/db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/database/queries.hpp"
#include "libs/database/scan.hpp"
#include "libs/error.hpp"
#include "libs/config.hpp"
#include "shell/log.hpp"

namespace sonavel::plugins {

namespace {

constexpr std::string_view kTarget = "sonavel::plugins::db";

using shell::InvokeResult;
using shell::Invocation;
using shell::Json;

template <class T>
InvokeResult reply(Result<T> result) {
  if (!result) return std::unexpected(to_invoke_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*result));
  }
}

// Track lists can be large (the whole library): written straight as JSON text, in the
// ASCII form the page receives, so the reply needs no second pass over it.
shell::CommandReply reply_tracks(Result<std::vector<Track>> result) {
  if (!result) return std::unexpected(to_invoke_error(std::move(result.error())));
  return shell::JsonText(json_text(*result, shell::JsonForm::Ascii), shell::JsonForm::Ascii);
}

InvokeResult reply_track(Result<std::optional<Track>> result) {
  if (!result) return std::unexpected(to_invoke_error(std::move(result.error())));
  return *result ? Json(**result) : Json(nullptr);
}

// The common shape of a library command: look up the state, let `work` read its
// arguments (refusing before the lock is requested), then await the lock and do its
// work under it. `work` is a coroutine: waiting for the lock holds no thread.
template <class F>
shell::Command db_command(F work) {
  return shell::Command([work](Invocation& invocation) -> boost::asio::awaitable<shell::CommandReply> {
    auto state = invocation.state<DBState>("dbState");
    if (!state) co_return std::unexpected(state.error());
    // Keep the state alive while the work waits for the lock.
    std::shared_ptr<DBState> held = *state;
    F body = work;
    auto running = body(invocation, *held);
    co_return co_await std::move(running);
  });
}

#define SONAVEL_ARG(name, type, key)              \
  auto name##_arg = invocation.arg<type>(key);    \
  if (!name##_arg) co_return std::unexpected(name##_arg.error()); \
  auto name = std::move(*name##_arg)

// The library lock, awaited (named first: g++ 12 mishandles temporaries with
// destructors inside co_await expressions).
#define SONAVEL_LOCK(guard)            \
  auto guard##_wait = state.lock();    \
  auto guard = co_await std::move(guard##_wait)

using Reply = boost::asio::awaitable<shell::CommandReply>;

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------- relative paths

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    while (i < path.size() && path[i] == '/') ++i;
  }
  bool first = true;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // "." only survives as the first component of a relative path.
    if (part != "." || (first && out.empty())) out.push_back(part);
    first = false;
    i = j;
    while (i < path.size() && path[i] == '/') ++i;
  }
  return out;
}

// Opens, writes every line with its own write, closes. Logs and stops on failure.
void write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    shell::log::error(kTarget, "Failed to export playlist to {}: {}", path_quoted(file),
                      AppError::io_errno(errno).display());
    return;
  }
  for (const auto& line : lines) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        shell::log::error(kTarget, "Failed to export playlist to {}: {}", path_quoted(file),
                          AppError::io_errno(errno).display());
        ::close(fd);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------- commands

std::map<std::string, shell::Command, std::less<>> database_commands() {
  std::map<std::string, shell::Command, std::less<>> c;

  c["get_all_tracks"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    // The whole library: written as JSON text while the rows are read, packed for a
    // page that takes it out of band (its texts that repeat are sent once, and the
    // page builds each of them once).
    const bool packed = invocation.request().bulk;
    Result<std::string> text;
    {
      SONAVEL_LOCK(guard);
      text = packed ? get_all_tracks_packed_json(*guard, shell::JsonForm::Ascii)
                    : get_all_tracks_json(*guard, shell::JsonForm::Ascii);
    }
    if (!text) co_return std::unexpected(to_invoke_error(std::move(text.error())));
    if (packed) co_return shell::JsonText::packed(std::move(*text));
    co_return shell::JsonText(std::move(*text), shell::JsonForm::Ascii);
  });

  c["get_tracks"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(ids, Ids, "ids");
    // The lock is released before the answer is written.
    Result<std::vector<Track>> tracks;
    {
      SONAVEL_LOCK(guard);
      tracks = get_tracks_by_ids(*guard, ids);
    }
    co_return reply_tracks(std::move(tracks));
  });

  c["get_track"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    SONAVEL_LOCK(guard);
    co_return reply_track(get_track_by_id(*guard, id));
  });

  c["get_artists"] = db_command([](Invocation&, DBState& state) -> Reply {
    SONAVEL_LOCK(guard);
    co_return reply(get_artists(*guard));
  });

  c["get_artist_tracks"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(artist, std::string, "artist");
    SONAVEL_LOCK(guard);
    co_return reply(get_artist_tracks(*guard, artist));
  });

  c["get_compilation_albums"] = db_command([](Invocation&, DBState& state) -> Reply {
    SONAVEL_LOCK(guard);
    co_return reply(get_compilation_albums(*guard));
  });

  c["has_compilations"] = db_command([](Invocation&, DBState& state) -> Reply {
    SONAVEL_LOCK(guard);
    co_return reply(has_compilations(*guard));
  });

  c["remove_tracks"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(ids, Ids, "ids");
    SONAVEL_LOCK(guard);
    co_return reply(remove_tracks(*guard, ids));
  });

  c["update_track"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(track, Track, "track");
    Result<std::int64_t> changed;
    {
      SONAVEL_LOCK(guard);
      changed = update_track(*guard, track);
    }
    if (!changed) co_return std::unexpected(to_invoke_error(std::move(changed.error())));
    // Reporting an edit of a track that is not in the library as saved would lose
    // the user's changes without a word.
    if (*changed == 0) co_return std::unexpected(to_invoke_error(db::no_rows_error()));
    co_return Json(track);
  });

  c["reset"] = db_command([](Invocation&, DBState& state) -> Reply {
    shell::log::info(kTarget, "Resetting DB...");
    SONAVEL_LOCK(guard);
    for (const char* sql : {"DELETE FROM tracks;", "DELETE FROM playlists;", "VACUUM;"}) {
      if (auto r = guard->execute_batch(sql); !r) co_return std::unexpected(to_invoke_error(r.error()));
    }
    co_return Json(nullptr);
  });

  c["get_all_playlists"] = db_command([](Invocation&, DBState& state) -> Reply {
    SONAVEL_LOCK(guard);
    co_return reply(get_playlists_sorted(*guard));
  });

  c["get_playlist"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    SONAVEL_LOCK(guard);
    auto found = get_playlist_by_id(*guard, id);
    if (!found) co_return std::unexpected(to_invoke_error(found.error()));
    if (!*found) co_return std::unexpected(to_invoke_error(AppError::playlist_not_found()));
    co_return Json(**found);
  });

  c["create_playlist"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(name, std::string, "name");
    SONAVEL_ARG(ids, Ids, "ids");
    // Optional: missing or null means the playlist was made by the user.
    std::optional<std::string> import_path;
    if (const auto& args = invocation.args(); args.contains("importPath") && !args["importPath"].is_null()) {
      SONAVEL_ARG(path, std::string, "importPath");
      import_path = std::move(path);
    }
    SONAVEL_LOCK(guard);
    co_return reply(insert_playlist(*guard, std::move(name), std::move(ids), std::move(import_path)));
  });

  c["rename_playlist"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    SONAVEL_ARG(name, std::string, "name");
    SONAVEL_LOCK(guard);
    co_return reply(rename_playlist(*guard, id, name));
  });

  c["set_playlist_tracks"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    SONAVEL_ARG(tracks, Ids, "tracks");
    SONAVEL_LOCK(guard);
    co_return reply(set_playlist_tracks(*guard, id, tracks));
  });

  c["delete_playlist"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    SONAVEL_LOCK(guard);
    co_return reply(delete_playlist(*guard, id));
  });

  c["export_playlist"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(id, std::string, "id");
    std::vector<Track> snapshot;
    {
      SONAVEL_LOCK(guard);
      auto found = get_playlist_by_id(*guard, id);
      if (!found) co_return std::unexpected(to_invoke_error(found.error()));
      if (!*found) co_return Json(nullptr);
      auto tracks = get_tracks_by_ids(*guard, (*found)->tracks);
      if (!tracks) co_return std::unexpected(to_invoke_error(tracks.error()));
      snapshot = std::move(*tracks);
    }
    // The lock is free before the dialog can show; the file is written later from
    // the snapshot, on the dialog's own thread.
    shell::FileDialogOptions options;
    options.filters = {{"playlist", {"m3u"}}};
    invocation.app().save_file_dialog(
        options, [snapshot = std::move(snapshot)](std::optional<std::filesystem::path> file) {
          write_playlist_file(file, snapshot);
        });
    co_return Json(nullptr);
  });

  c["scan_library"] = db_command([](Invocation& invocation, DBState& state) -> Reply {
    SONAVEL_ARG(import_paths, Ids, "importPaths");
    SONAVEL_ARG(refresh, bool, "refresh");
    // The scan keeps the lock until it returns.
    SONAVEL_LOCK(guard);
    co_return reply(import_library_locked(invocation.app(), guard.conn(), std::move(import_paths), refresh));
  });

  return c;
}

}  // namespace

std::optional<std::string> relative_track_path(std::string_view track_path, std::string_view folder) {
  const bool p_abs = track_path.starts_with('/');
  const bool b_abs = folder.starts_with('/');
  if (p_abs && !b_abs) return std::string(track_path);
  if (!p_abs && b_abs) return std::nullopt;
  const auto p = components(track_path);
  const auto b = components(folder);
  std::vector<std::string_view> out;
  std::size_t i = 0, k = 0;
  while (true) {
    const bool has_a = i < p.size();
    const bool has_b = k < b.size();
    if (!has_a && !has_b) break;
    if (has_a && !has_b) {
      out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(i), p.end());
      break;
    }
    if (!has_a) {
      out.push_back("..");
      ++k;
      continue;
    }
    if (out.empty() && p[i] == b[k]) {
      ++i, ++k;
      continue;
    }
    if (b[k] == ".") {
      out.push_back(p[i]);
      ++i, ++k;
      continue;
    }
    if (b[k] == "..") return std::nullopt;
    for (; k < b.size(); ++k) out.push_back("..");
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(i), p.end());
    break;
  }
  std::string result;
  for (std::size_t n = 0; n < out.size(); ++n) {
    if (n) result += '/';
    result += out[n];
  }
  return result;
}

void write_playlist_file(const std::optional<std::filesystem::path>& file, const std::vector<Track>& tracks) {
  if (!file) return;
  const std::string folder = file->parent_path().string();
  std::vector<std::string> lines;
  lines.reserve(tracks.size());
  for (const auto& track : tracks) {
    if (auto line = relative_track_path(track.path, folder)) {
      lines.push_back(std::move(*line));
    } else {
      // No relative form: the track's own path still finds the file.
      shell::log::warn(kTarget, "No relative path for {} from {}; writing it as it is", path_quoted(track.path),
                       path_quoted(folder));
      lines.push_back(track.path);
    }
  }
  write_lines(*file, lines);
}

void open_database(shell::App& app, const std::filesystem::path& storage_dir) {
  const auto path = storage_dir / "sonavel.db";
  shell::log::info(kTarget, "Opening connection to database: {}", path_lossy(path));
  // A device, FIFO or folder at the library's names (a link there, say) is the user's
  // to mend: it is said as a settings folder that cannot be written is, with no offer
  // to reset, and left as it is.
  if (auto usable = check_library_files(path); !usable) {
    shell::log::error(kTarget, "The library cannot be opened: {}", usable.error().display());
    auto dialog = storage_failure_dialog(usable.error(), storage_dir);
    dialog.title = app.context().identity.product_name;
    app.message_dialog_blocking(dialog);
    app.exit(1);
    return;
  }
  auto conn = open_library_database(path);
  if (!conn) {
    handle_fatal_error(app, conn.error(), storage_dir);
    return;
  }
  app.manage(std::make_shared<DBState>(std::move(*conn)));
}

shell::Plugin database_plugin(std::filesystem::path storage_dir) {
  shell::Plugin plugin;
  plugin.name = "database";
  plugin.commands = database_commands();
  plugin.setup = [storage_dir = std::move(storage_dir)](shell::App& app) -> std::expected<void, std::string> {
    app.runtime().spawn([&app, storage_dir] { open_database(app, storage_dir); });
    return {};
  };
  return plugin;
}

shell::Plugin database_plugin() { return database_plugin(get_storage_dir()); }

}  // namespace sonavel::plugins
