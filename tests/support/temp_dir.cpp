/*
 * Gives each test its own folder under the system temp directory, made by mkdtemp and emptied and
 * removed by the destructor. Small helpers write and read files in it and make special nodes.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sonavel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sonavel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the new folder's name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec so the destructor never throws; the walk stops at the first error.
  std::error_code ec;
  // Make everything removable again (tests may remove permissions).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& content) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out << content;
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool make_node(const std::filesystem::path& path, std::string_view kind) {
  // Only here is a failure returned instead of thrown, so a row can be skipped when mknod is
  // refused.
  if (kind == "device") return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  if (kind == "FIFO") {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
  } else if (kind == "folder") {
    std::filesystem::create_directory(path);
  } else {
    // Any kind not named above, "file" included, makes an empty file.
    std::ofstream(path).flush();
  }
  return true;
}

}  // namespace sonavel::testing
