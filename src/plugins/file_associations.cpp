#include "plugins/file_associations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>
#include <tbb/parallel_for.h>

#include "libs/config.hpp"
#include "libs/error.hpp"
#include "libs/track/track.hpp"
#include "libs/utils.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel {

namespace {

// One line on standard output, written at once so lines of different threads never mix.
void say(std::string_view message) {
  const std::string line = fmt::format("[file_associations] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// `["a", "b"]`, each entry double-quoted and escaped.
template <class Range, class Text>
std::string debug_list(const Range& items, Text text) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += path_quoted(std::filesystem::path(text(item)));
  }
  return out + "]";
}

std::string debug_strings(const std::vector<std::string>& items) {
  return debug_list(items, [](const std::string& s) -> const std::string& { return s; });
}

// The debug form of an operating-system error: Os { code, kind, message }.
std::string os_error_debug(std::error_code ec) {
  const std::string wrapped = AppError::io(ec).debug();  // IO(...)
  return wrapped.substr(3, wrapped.size() - 4);
}

bool valid_utf8(std::string_view text) { return path_lossy(std::filesystem::path(std::string(text))) == text; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` parses on its own (no base) as a URL by the WHATWG rules: a scheme
// and ":", and for the special network schemes a usable host. "c:/a.mp3" and
// "file:///a.mp3" do, "/music/a.mp3" does not.
bool parses_as_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are ignored.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  std::size_t colon = 1;
  while (colon < text.size() &&
         (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
          text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return false;
  std::string scheme(text.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kNetworkSchemes{"http", "https", "ws", "wss", "ftp"};
  if (std::ranges::find(kNetworkSchemes, scheme) == kNetworkSchemes.end()) return true;

  // Special network schemes need a host: skip the slashes, cut at the path, query or
  // fragment, drop the credentials and the port.
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) return host.find(']') != std::string_view::npos;
  if (auto port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
    const std::string_view port = host.substr(port_colon + 1);
    if (!std::ranges::all_of(port, is_ascii_digit)) return false;
    const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) return false;
    host = host.substr(0, port_colon);
  }
  if (host.empty()) return false;
  return host.find_first_of(" <>^|%") == std::string_view::npos;
}

// The local path a "file:" URI names (percent escapes decoded), as desktop launchers
// pass opened files (the desktop entry's %U); nullopt for anything else, including
// file URIs of another host.
std::optional<std::string> path_of_file_uri(const std::string& arg) {
  if (arg.size() < 5 || g_ascii_strncasecmp(arg.c_str(), "file:", 5) != 0) return std::nullopt;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(arg.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0)) out = path;
  g_free(path);
  g_free(host);
  return out;
}

// Canonical paths of the arguments that name existing entries, in order.
std::vector<std::filesystem::path> valid_paths_of(const std::vector<std::string>& args,
                                                  const std::filesystem::path& base_dir) {
  std::vector<std::filesystem::path> valid;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with('-')) continue;
    const std::string quoted = path_quoted(std::filesystem::path(arg));
    if (!valid_utf8(arg)) {
      // Such a name could not be handed to the page intact.
      say(fmt::format("Invalid argument {}: Custom {{ kind: InvalidData, error: \"name is not valid UTF-8\" }}",
                      quoted));
      continue;
    }
    const auto from_uri = path_of_file_uri(arg);
    std::filesystem::path path(from_uri ? *from_uri : arg);
    if (!from_uri && !arg.empty() && path.is_relative() && !base_dir.empty()) path = base_dir / path;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
      const char* what = parses_as_absolute_url(arg) ? "Failed to canonicalize path" : "Invalid argument";
      say(fmt::format("{} {}: {}", what, quoted, os_error_debug(ec)));
      continue;
    }
    valid.push_back(std::move(canonical));
  }
  return valid;
}

std::vector<Track> read_tracks(const std::vector<std::filesystem::path>& paths) {
  std::vector<Result<Track>> results(paths.size());
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) { results[i] = get_track_from_file(paths[i]); });
  std::vector<Track> tracks;
  tracks.reserve(results.size());
  for (auto& result : results) {
    if (!result) {
      say(fmt::format("Error processing track: {}", result.error().debug()));
      continue;
    }
    tracks.push_back(std::move(*result));
  }
  return tracks;
}

// The page's JSON text of the tracks; invalid UTF-8 (which tags should never hold)
// is replaced rather than thrown on.
std::string tracks_json(const std::vector<Track>& tracks) {
  return shell::Json(tracks).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

void send_queue(shell::App& app, const std::vector<Track>& tracks) {
  if (!app.run_on_main_sync([&app] { return get_main_window(app) != nullptr; })) {
    say("Main window not created, cannot open the files...");
    return;
  }
  std::string failure;
  try {
    const shell::Json payload = tracks;
    (void)payload.dump();  // a payload that cannot be written fails here, not inside the shell
    app.emit("PlaybackStart", payload);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  shell::MessageDialogOptions dialog;
  dialog.kind = shell::MessageKind::Error;
  dialog.title = app.context().identity.product_name;
  dialog.message = fmt::format("Something went wrong when attempting to play this file: {}", failure);
  // Shown without waiting for the user's answer.
  app.message_dialog(dialog, nullptr);
}

}  // namespace

std::optional<std::vector<Track>> get_tracks_from_args(std::vector<std::string> args,
                                                       const std::filesystem::path& base_dir) {
  const auto valid = valid_paths_of(args, base_dir);
  say(fmt::format("Found those valid paths: {}", debug_list(valid, [](const auto& p) { return p; })));
  if (valid.empty()) return std::nullopt;
  std::vector<std::filesystem::path> audio;
  std::ranges::copy_if(valid, std::back_inserter(audio),
                       [](const auto& p) { return has_extension_in(p, SUPPORTED_TRACK_EXTENSIONS); });
  return read_tracks(audio);
}

std::string initial_queue_script(const std::vector<std::string>& args, OpenedFiles& opened) {
  say(fmt::format("Handling opened files at startup: {}", debug_strings(args)));
  const auto tracks = get_tracks_from_args(args);
  if (tracks) opened.add(*tracks);
  const std::string json = tracks ? tracks_json(*tracks) : "null";
  return fmt::format("\n            window.__QUORVEL_INITIAL_QUEUE = {};\n        ", json);
}

void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd) {
  app.run_on_main_sync([&app] {
    // A window the page has not shown yet stays hidden: only the page shows it.
    if (shell::Window* main = get_main_window(app); main && main->is_visible()) main->focus();
  });
  say(fmt::format("Handling opened files from command line arguments: {}", debug_strings(args)));
  std::filesystem::path base_dir(cwd);
  if (!base_dir.is_absolute()) base_dir.clear();
  const auto tracks = get_tracks_from_args(std::move(args), base_dir);
  if (!tracks) {
    say("No tracks found in opened files, do nothing");
    return;
  }
  say(fmt::format("Sending queue to UI: {}",
                  debug_list(*tracks, [](const Track& t) -> const std::string& { return t.path; })));
  // The page plays these files through the stream server, which serves them from
  // here when they are not in the library, or through the asset protocol, whose
  // scope admits each of them (and nothing else beside them).
  OpenedFiles::of(app)->add(*tracks);
  if (auto scope = app.try_state<shell::AssetScope>()) {
    for (const Track& track : *tracks) scope->allow_file(track.path);
  }
  send_queue(app, *tracks);
}

void admit_user_files_to_asset_scope(shell::App& app) {
  auto scope = app.try_state<shell::AssetScope>();
  if (!scope) return;
  // The library database, the configuration and the log stay out of the page's reach,
  // also when a library folder contains the storage folder.
  scope->refuse_folder(get_storage_dir());
  for (const auto& path : OpenedFiles::of(app)->paths()) scope->allow_file(path);
  if (auto config = app.try_state<ConfigManager>()) {
    scope->set_folder_source([config = std::weak_ptr<ConfigManager>(config)] {
      std::vector<std::filesystem::path> folders;
      if (auto manager = config.lock()) {
        for (auto& folder : manager->read_config().library_folders) folders.emplace_back(std::move(folder));
      }
      return folders;
    });
  }
}

namespace plugins {

shell::Plugin file_associations_plugin(std::string script, std::shared_ptr<const OpenedFiles> opened) {
  shell::Plugin plugin;
  plugin.name = "file_associations";
  plugin.init_script = std::move(script);
  plugin.setup = [opened = std::move(opened)](shell::App& app) -> std::expected<void, std::string> {
    auto registry = OpenedFiles::of(app);
    if (opened) registry->add(*opened);
    return {};
  };
  return plugin;
}

}  // namespace plugins
}  // namespace sonavel
