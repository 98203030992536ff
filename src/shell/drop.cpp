/*
 * Turns file URIs and text/uri-list drops into local paths, and records per window which paths
 * were dropped. local_paths_from_uri_list splits and trims the lines and passes each one to
 * local_path_from_file_uri, which checks scheme, host and escapes before decoding. DroppedPaths
 * guards its map from window to path set with a mutex.
 */
#include "shell/drop.hpp"

#include <cctype>

#include "shell/asset_scope.hpp"
#include "shell/utf8.hpp"

namespace shell {

namespace {

// Only text is lowercased, so prefix must already be lowercase.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Also removes the CR of a CR LF line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> local_path_from_file_uri(std::string_view uri) {
  if (!starts_with_nocase(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    // A file on another machine is no local path.
    if (!host.empty() && !(host.size() == 9 && starts_with_nocase(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/') || rest.find('#') != std::string_view::npos) return std::nullopt;

  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '%') continue;
    // Every escape is two hex digits, and none stands for NUL or a separator.
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
      return std::nullopt;
    std::string_view escape = rest.substr(i + 1, 2);
    // This check runs before decoding, because once decoded a %2F can no longer be told from a
    // real separator.
    if (escape == "00" || escape == "2F" || escape == "2f") return std::nullopt;
  }
  std::string path = percent_decode(rest);
  if (!is_valid_utf8(path)) return std::nullopt;
  return path;
}

std::vector<std::string> local_paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line with no LF uses up the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path_from_file_uri(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

void DroppedPaths::admit(std::string_view window, const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(window);
  // std::less<> lets find take the string_view directly, so a string is built only on a window's
  // first admit.
  if (it == paths_.end()) it = paths_.emplace(std::string(window), std::set<std::string, std::less<>>{}).first;
  it->second.insert(paths.begin(), paths.end());
}

bool DroppedPaths::admits(std::string_view window, std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(window);
  return it != paths_.end() && it->second.contains(path);
}

}  // namespace shell
