#include "libs/utils.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "libs/error.hpp"
#include "shell/log.hpp"

namespace sonavel {

// ---------------------------------------------------------------- TimeLogger

TimeLogger::TimeLogger(std::string label) : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}

void TimeLogger::complete() const {
  constexpr std::string_view target = "sonavel::libs::utils";
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  shell::log::info(target, "{} ({})", label_,
                   format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  std::uint64_t divisor;
  std::string_view unit;
  if (total >= 1'000'000'000) {
    divisor = 1'000'000'000;
    unit = "s";
  } else if (total >= 1'000'000) {
    divisor = 1'000'000;
    unit = "ms";
  } else if (total >= 1'000) {
    divisor = 1'000;
    unit = "\u00b5s";
  } else {
    divisor = 1;
    unit = "ns";
  }
  std::uint64_t whole = total / divisor;
  const std::uint64_t fraction = total % divisor;
  // Two decimals, the rest rounded to the nearest with ties to even.
  std::uint64_t hundredths = fraction * 100 / divisor;
  const std::uint64_t rest = fraction * 100 % divisor;
  if (rest * 2 > divisor || (rest * 2 == divisor && hundredths % 2 == 1)) ++hundredths;
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  return fmt::format("{}.{:02}{}", whole, hundredths, unit);
}

// ---------------------------------------------------------------- extensions

std::string_view file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and "." components do not name anything.
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      if (s.empty()) s = "/";
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

bool has_extension_in(const std::filesystem::path& path, std::span<const std::string_view> extensions) {
  const std::string_view name = file_name_of(path);
  const auto dot = name.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos && dot != 0) extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) extension = {};
  if (extension.empty() && (dot == std::string_view::npos || dot == 0)) return false;
  return std::ranges::find(extensions, extension) != extensions.end();
}

// ---------------------------------------------------------------- scan_dir

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// Hidden entries: names beginning with "." and names that are not valid UTF-8.
bool is_hidden_name(std::string_view name) { return name.starts_with('.') || !is_valid_utf8(name); }

bool is_hidden_entry(const std::filesystem::path& path) {
  std::string_view name = file_name_of(path);
  if (name.empty()) name = path.native();  // "/", "..", "."
  return is_hidden_name(name);
}

// `has_extension_in` for a plain entry name (no separator, not "." or "..").
bool name_has_extension_in(std::string_view name, std::span<const std::string_view> extensions) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) extension = {};
  return std::ranges::find(extensions, extension) != extensions.end();
}

struct Folder {
  FileId id;
  std::string path;
  std::vector<std::pair<std::string, unsigned char>> entries;  // name, d_type
  std::size_t next = 0;
};

// Reads a folder's entries into memory (at most `max` of them), so only one folder is
// open at any time. Returns 0, or the error that kept the folder from being opened.
int read_folder(Folder& folder, std::size_t max = std::numeric_limits<std::size_t>::max()) {
  DIR* dir = ::opendir(folder.path.c_str());
  if (!dir) return errno;
  while (folder.entries.size() < max) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    folder.entries.emplace_back(std::string(name), entry->d_type);
  }
  ::closedir(dir);
  return 0;
}

// The process ran out of something a folder needs to be opened: not the folder's fault,
// and its files are not known.
bool is_resource_error(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace

void scan_dir_lists(const std::filesystem::path& start,
                    std::span<const std::span<const std::string_view>> lists,
                    std::span<std::vector<std::filesystem::path>> found, std::vector<WalkFailure>* failures,
                    const WalkLimits& limits) {
  std::vector<Folder> stack;  // the folders being walked, outermost first
  std::size_t visited = 0;    // entries below `start`

  // Keeps the entry in every list whose extension it has; enters it when it is a folder.
  auto visit = [&](std::string path, std::string_view name, unsigned char type) {
    if (!stack.empty() && visited++ >= limits.max_entries) return;
    bool is_dir = type == DT_DIR;
    FileId id{};
    if (type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return;  // vanished, or a link that leads nowhere
      is_dir = S_ISDIR(st.st_mode);
      id = {st.st_dev, st.st_ino};
    }
    if (is_dir && std::ranges::any_of(stack, [&](const Folder& f) { return f.id == id; })) {
      return;  // a link back into one of its own ancestors
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
      if (name_has_extension_in(name, lists[k])) found[k].emplace_back(path);
    }
    if (!is_dir || stack.size() >= limits.max_depth) return;
    Folder folder{id, std::move(path), {}, 0};
    const std::size_t left = limits.max_entries > visited ? limits.max_entries - visited : 0;
    if (const int err = read_folder(folder, left); err == 0) {
      stack.push_back(std::move(folder));
    } else if (failures && is_resource_error(err)) {
      failures->push_back({std::filesystem::path(std::move(folder.path)), err});
    }
  };

  // The start keeps the form it was given in; a start without a name of its own
  // ("/", "..") matches no extension.
  if (!is_hidden_entry(start)) visit(start.native(), file_name_of(start), DT_UNKNOWN);
  std::string path;
  while (!stack.empty()) {
    Folder& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    auto& [name, type] = top.entries[top.next++];
    if (is_hidden_name(name)) continue;
    // The entry's path as the path library joins it: one separator between.
    path.assign(top.path);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    visit(path, name, type);
  }
}

std::vector<std::filesystem::path> scan_dir(const std::filesystem::path& start,
                                            std::span<const std::string_view> extensions) {
  std::vector<std::filesystem::path> found;
  const std::span<const std::string_view> lists[] = {extensions};
  scan_dir_lists(start, lists, std::span(&found, 1), nullptr);
  return found;
}

std::vector<std::filesystem::path> scan_dir(const std::filesystem::path& start,
                                            std::span<const std::string_view> extensions, const WalkLimits& limits) {
  std::vector<std::filesystem::path> found;
  const std::span<const std::string_view> lists[] = {extensions};
  scan_dir_lists(start, lists, std::span(&found, 1), nullptr, limits);
  return found;
}

// ---------------------------------------------------------------- windows

shell::Window* get_main_window(shell::App& app) { return app.window("main"); }

}  // namespace sonavel
