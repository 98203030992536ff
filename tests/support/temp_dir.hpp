#pragma once
// A fresh temporary folder per test, removed with everything in it afterwards.
#include <filesystem>
#include <string>
#include <string_view>

namespace sonavel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  // Writes `content` to `relative` (parents created) and returns the full path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Makes a node of `kind` at `path`: "device" (the test's own character node, with the
// null device's numbers), "FIFO", "folder", or "file" (empty). False only when making
// a device is refused here (no right to mknod), so a row can be skipped.
bool make_node(const std::filesystem::path& path, std::string_view kind);

}  // namespace sonavel::testing
