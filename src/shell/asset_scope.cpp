#include "shell/asset_scope.hpp"

#include <algorithm>
#include <cctype>

#include "shell/log.hpp"

namespace shell {

namespace {

bool starts_component(std::string_view text, std::size_t i) { return i == 0 || text[i - 1] == '/'; }

bool glob_at(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    if (p[pi] == '*') {
      bool across = pi + 1 < p.size() && p[pi + 1] == '*';
      std::size_t next = pi + (across ? 2 : 1);
      // "**/" may also match nothing at all.
      if (across && next < p.size() && p[next] == '/' && glob_at(p, next + 1, t, ti)) return true;
      // Tries each end for the star from shortest to longest, stopping at the text's end, at a '/'
      // for a single star, or at a hidden dot.
      for (std::size_t end = ti;; ++end) {
        if (glob_at(p, next, t, end)) return true;
        if (end == t.size()) return false;
        if (!across && t[end] == '/') return false;
        if (t[end] == '.' && starts_component(t, end)) return false;
      }
    }
    if (ti == t.size()) return false;
    if (p[pi] == '?') {
      if (t[ti] == '/' || (t[ti] == '.' && starts_component(t, ti))) return false;
    } else if (p[pi] != t[ti]) {
      return false;
    }
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

// Only '*' is special here, and it matches any run including '/'. Each star recurses over every
// suffix, which is why runs of stars are collapsed before the call.
bool url_glob_at(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.front() == '*') {
    for (std::size_t i = 0; i <= t.size(); ++i)
      if (url_glob_at(p.substr(1), t.substr(i))) return true;
    return false;
  }
  return !t.empty() && p.front() == t.front() && url_glob_at(p.substr(1), t.substr(1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, 0, text, 0); }

bool url_glob_match(std::string_view pattern, std::string_view url) {
  // Collapse runs of "*" so the backtracking stays linear in practice.
  std::string p;
  for (char c : pattern)
    if (!(c == '*' && !p.empty() && p.back() == '*')) p += c;
  return url_glob_at(p, url);
}

namespace {

// `path` lies at or below `folder` (both absolute and normal).
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Walks the folder's components in step with the path's and returns what remains, e.g. "/a/b/c"
  // below "/a" gives "b/c", and "/a" below "/a" gives an empty path.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// A component starting with '.' anywhere below the folder, e.g. ".cache/x.png", keeps the file out
// of folder admission.
bool has_hidden_name(const std::filesystem::path& relative) {
  for (const auto& part : relative)
    if (part.native().starts_with('.')) return true;
  return false;
}

// Kernel views of processes and devices: never files of the user's.
bool in_system_tree(const std::filesystem::path& real) {
  for (const char* root : {"/proc", "/sys", "/dev"})
    if (below(real, root)) return true;
  return false;
}

// canonical fails for a path that does not exist, so the lexical form, with its links unresolved,
// stands in.
std::filesystem::path real_or_normal(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

}  // namespace

// Stores the real path's text so that the exact lookup in admits_real compares resolved forms.
// Relative paths are ignored.
void AssetScope::allow_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return;
  auto real = real_or_normal(path);
  std::lock_guard lock(mutex_);
  files_.insert(real.string());
}

// Stored unresolved, because admits_real resolves each refused folder anew.
void AssetScope::refuse_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  std::lock_guard lock(mutex_);
  refused_.push_back(folder.lexically_normal());
}

// Emptying the cache makes the next real_folders call resolve the new source's list.
void AssetScope::set_folder_source(FolderSource source) {
  std::lock_guard lock(mutex_);
  folder_source_ = std::move(source);
  folders_asked_.clear();
  folders_real_.clear();
}

// The source is copied out and called without the lock held. Folders that are relative or cannot
// be resolved are dropped. The canonical calls run only when the asked list differs from the last
// one.
std::vector<std::filesystem::path> AssetScope::real_folders() const {
  FolderSource source;
  {
    std::lock_guard lock(mutex_);
    source = folder_source_;
  }
  std::vector<std::filesystem::path> asked = source ? source() : std::vector<std::filesystem::path>{};
  std::lock_guard lock(mutex_);
  if (asked != folders_asked_) {
    folders_real_.clear();
    for (const auto& folder : asked) {
      if (!folder.is_absolute()) continue;
      std::error_code ec;
      auto real = std::filesystem::canonical(folder, ec);
      if (!ec) folders_real_.push_back(std::move(real));
    }
    folders_asked_ = std::move(asked);
  }
  return folders_real_;
}

// Refusals are checked before any grant, so a file under a refused folder stays refused even when
// it was allowed one by one.
bool AssetScope::admits_real(const std::filesystem::path& real) const {
  if (!real.is_absolute() || in_system_tree(real)) return false;
  {
    std::lock_guard lock(mutex_);
    // A refused folder is resolved at each check: it may itself be a link, or become one.
    for (const auto& folder : refused_)
      if (below(real, folder) || below(real, real_or_normal(folder))) return false;
    if (files_.contains(real.string())) return true;
  }
  for (const auto& folder : real_folders()) {
    if (auto rest = below(real, folder); rest && !has_hidden_name(*rest)) return true;
  }
  for (const auto& pattern : patterns_)
    if (glob_match(pattern, real.string())) return true;
  return false;
}

// A missing path fails canonical and is refused here.
std::optional<std::filesystem::path> AssetScope::admit(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec || !admits_real(real)) return std::nullopt;
  return real;
}

// A missing file whose lexical path the scope would admit is reported as not found rather than
// denied; every other refusal is logged. An admitted path that is not a regular file, such as a
// folder, is also not found.
std::expected<std::filesystem::path, AssetRefusal> admit_file(const AssetScope& scope, const std::filesystem::path& asked) {
  const AssetRefusal not_found{AssetRefusal::Kind::NotFound, "file not found"};
  auto real = scope.admit(asked);
  if (!real) {
    std::error_code ec;
    if (!std::filesystem::exists(asked, ec) && scope.admits_real(asked.lexically_normal())) return std::unexpected(not_found);
    log::warn("shell::asset", "asset protocol access denied to {}", asked.string());
    return std::unexpected(AssetRefusal{AssetRefusal::Kind::Denied, "access denied by the asset scope"});
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*real, ec)) return std::unexpected(not_found);
  return *real;
}

// The extension is lowercased, so "Cover.JPG" gives "image/jpeg". No extension or an unlisted one
// gives "application/octet-stream".
std::string_view asset_content_type(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".bmp", "image/bmp"},   {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".mp3", "audio/mpeg"},
      {".aac", "audio/aac"},   {".m4a", "audio/mp4"},   {".3gp", "audio/3gpp"},  {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},  {".flac", "audio/flac"}, {".weba", "audio/webm"},
  };
  std::string ext = path.extension().string();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

// "%2F" becomes '/', while a '%' not followed by two hex digits, as in "%zz", is kept as it
// stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string asset_url(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "asset://localhost/";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::optional<std::filesystem::path> asset_path(std::string_view url) {
  constexpr std::string_view prefix = "asset://localhost/";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  url = url.substr(0, url.find_first_of("?#"));
  std::string path = percent_decode(url);
  // The page encodes the whole path, leading "/" included; accept both forms.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace shell
