// The file-system facility: file status for the page (the drop zone keeps folders).
// The page may ask only about paths the user dropped on its window: a page script
// cannot probe the rest of the file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/drop.hpp"
#include "shell/gtk/facility.hpp"
#include "shell/gtk/facility_common.hpp"

namespace shell::gtk {

namespace {

// Converts a timespec to milliseconds as a double, keeping the sub-second part: tv_sec 2 and
// tv_nsec 500000000 give 2000 + 500 = 2500.0.
double millis(const timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6; }

}  // namespace

Plugin fs_facility() {
  Plugin p;
  p.name = "fs";
  p.setup = [](App& app) -> std::expected<void, std::string> {
    // The drop zone and the lstat command find this one DroppedPaths through the app's state, so
    // it must be registered at setup, before any lstat runs.
    app.manage(std::make_shared<DroppedPaths>());
    return {};
  };
  p.commands["lstat"] = Command{CommandMode::Async, [](Invocation& inv) -> InvokeResult {
    auto path = inv.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    // A NUL inside the path would cut the string at c_str(), so lstat would see a different path
    // from the one checked against the dropped paths.
    if (path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
      return std::unexpected(Json(fmt::format("failed to get metadata of path: {}: not an absolute path", *path)));
    auto dropped = inv.app().try_state<DroppedPaths>();
    // Without the DroppedPaths state every path is refused; admission is asked per window label.
    if (!dropped || !dropped->admits(inv.request().window_label, *path))
      return std::unexpected(Json(fmt::format("failed to get metadata of path: {}: forbidden path", *path)));
    struct stat st {};
    // lstat does not follow a final symlink, so a dropped link is described itself and isSymlink
    // can be true.
    if (::lstat(path->c_str(), &st) != 0)
      return std::unexpected(Json(fmt::format("failed to get metadata of path: {}: {}", *path, std::strerror(errno))));
    // readonly holds only when no write bit is set for owner, group or others: mode 0444 gives
    // true, 0644 gives false. birthtime is always null.
    return Json{{"isFile", S_ISREG(st.st_mode)},
                {"isDirectory", S_ISDIR(st.st_mode)},
                {"isSymlink", S_ISLNK(st.st_mode)},
                {"size", static_cast<std::uint64_t>(st.st_size)},
                {"mtime", millis(st.st_mtim)},
                {"atime", millis(st.st_atim)},
                {"birthtime", nullptr},
                {"readonly", (st.st_mode & 0222) == 0},
                {"mode", st.st_mode},
                {"uid", st.st_uid},
                {"gid", st.st_gid},
                {"dev", static_cast<std::uint64_t>(st.st_dev)},
                {"ino", static_cast<std::uint64_t>(st.st_ino)},
                {"nlink", static_cast<std::uint64_t>(st.st_nlink)}};
  }};
  // The rest of the file-system commands are registered only as unsupported.
  add_unsupported(p, {"stat", "fstat", "exists", "read_file", "read_text_file", "write_file", "write_text_file",
                      "read_dir", "mkdir", "remove", "rename", "copy_file"});
  return p;
}

}  // namespace shell::gtk
