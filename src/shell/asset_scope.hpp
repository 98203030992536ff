#pragma once
// The asset protocol's view of local files: which paths the page may load by URL,
// and the URL form "asset://localhost/<percent-encoded absolute path>".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Glob over a whole text: "*" matches any run of characters except "/", "**" any
// run including "/", "?" one character other than "/". Wildcards do not match a
// "." that begins a path component, so hidden files and folders stay out unless a
// pattern names them.
bool glob_match(std::string_view pattern, std::string_view text);

// URL glob for the opener: "*" matches any run of characters, slashes included;
// letter case counts.
bool url_glob_match(std::string_view pattern, std::string_view url);

// The asset protocol's scope: which local files the page may load. A file is judged
// by its real path (every symbolic link resolved) and is admitted when it is
//  - a file the program admitted itself (a file the user opened with the player),
//  - inside an admitted folder (the library folders), at any depth, unless a name
//    below the folder begins with "." (the library scan skips those too), or
//  - matched by one of the context's patterns (hidden names stay out of wildcards);
// and never when it lies in /proc, /sys or /dev or in a refused folder (the program's
// own files). Thread-safe; kept in the state registry.
class AssetScope {
 public:
  using FolderSource = std::function<std::vector<std::filesystem::path>()>;

  explicit AssetScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  // Admits one file (not its folder).
  void allow_file(const std::filesystem::path& path);
  // Never serves `folder` or anything below it, whatever admits it otherwise: a library
  // folder that contains it, a file admitted by name, a pattern. Judged by the real
  // path of both, so no link or detour leads into it.
  void refuse_folder(const std::filesystem::path& folder);
  // Where the admitted folders come from; asked at each check, so a change (the user
  // adds a library folder) counts at once.
  void set_folder_source(FolderSource source);

  // The real path to serve for `path`, or nothing when the scope refuses it (or the
  // file does not exist).
  std::optional<std::filesystem::path> admit(const std::filesystem::path& path) const;
  bool allows(const std::filesystem::path& path) const { return admit(path).has_value(); }

  // The rule for a path that is already real (absolute, normal, no links).
  bool admits_real(const std::filesystem::path& real) const;

 private:
  std::vector<std::filesystem::path> real_folders() const;

  std::vector<std::string> patterns_;
  mutable std::mutex mutex_;
  std::set<std::string> files_;
  std::vector<std::filesystem::path> refused_;
  FolderSource folder_source_;
  // The folders last asked for and their real paths.
  mutable std::vector<std::filesystem::path> folders_asked_, folders_real_;
};

// Why the page may not have a local file, in the asset protocol's words.
struct AssetRefusal {
  enum class Kind { NotFound, Denied };
  Kind kind;
  std::string text;
};

// The real path of the regular file `asked` names, when the scope lets the page have
// it: the one check of the asset protocol and of the files it hands the page's
// extension. A refusal is logged; a missing file is reported as such only where the
// page may look.
std::expected<std::filesystem::path, AssetRefusal> admit_file(const AssetScope& scope, const std::filesystem::path& asked);

// The content type the page gets for a local file, by its extension (pictures and
// the audio files of the library); "application/octet-stream" for others.
std::string_view asset_content_type(const std::filesystem::path& path);

// The largest picture file the page is given: cover images bigger than this are no
// covers, and the asset protocol refuses to send more of a picture. The page holds a
// picture whole (an image's data, a fetched blob), and every byte the protocol sends
// passes through the main thread; a real cover, even a large scan, is far below it.
inline constexpr std::uint64_t kMaxPictureBytes = 32 * 1024 * 1024;

// Whether `content_type` (as `asset_content_type` gives it) is a picture's.
inline bool is_picture_type(std::string_view content_type) { return content_type.starts_with("image/"); }

// "%XX" sequences decoded to their bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// "asset://localhost/" followed by the path with every byte outside [A-Za-z0-9-_.~]
// percent-encoded (as the page's encodeURIComponent does).
std::string asset_url(const std::filesystem::path& path);
// The absolute path an asset URL names; nothing for another URL or a relative path.
std::optional<std::filesystem::path> asset_path(std::string_view url);

}  // namespace shell
