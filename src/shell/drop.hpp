#pragma once
// Files dropped on a window: the paths a "text/uri-list" drag names, and the record
// of what the user dropped, which the file-system facility consults.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The local path a "file:" URI names ("file:///a%20b", "file://localhost/a",
// "file:/a"), percent-escapes decoded; nothing for another scheme, another host, a
// fragment, a malformed or encoded "/" or NUL escape, a relative path, or a path that
// is not valid UTF-8 (the page could not name it).
std::optional<std::string> local_path_from_file_uri(std::string_view uri);

// The local paths of a "text/uri-list" text, in its order: lines end with CR LF (a
// bare LF also ends one), lines starting with "#" are comments, blank lines and
// surrounding blanks are ignored, and URIs that name no local path are left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view text);

// The paths dropped on each window so far. Thread-safe; kept in the state registry
// by the file-system facility.
class DroppedPaths {
 public:
  void admit(std::string_view window, const std::vector<std::string>& paths);
  bool admits(std::string_view window, std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> paths_;
};

}  // namespace shell
