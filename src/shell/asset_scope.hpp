#pragma once
// The asset protocol's view of local files: which paths the page may load by URL,
// and the URL form "asset://localhost/<percent-encoded absolute path>".
#include <filesystem>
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

// The asset protocol's scope: path patterns from the context plus single files the
// program admitted at run time (files opened from the command line). Thread-safe;
// kept in the state registry.
class AssetScope {
 public:
  explicit AssetScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  void allow_file(const std::filesystem::path& path);
  bool allows(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> patterns_;
  mutable std::mutex mutex_;
  std::set<std::string> files_;
};

// "%XX" sequences decoded to their bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// "asset://localhost/" followed by the path with every byte outside [A-Za-z0-9-_.~]
// percent-encoded (as the page's encodeURIComponent does).
std::string asset_url(const std::filesystem::path& path);
// The absolute path an asset URL names; nothing for another URL or a relative path.
std::optional<std::filesystem::path> asset_path(std::string_view url);

}  // namespace shell
