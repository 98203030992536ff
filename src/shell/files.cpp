#include "shell/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace shell::files {

namespace {

namespace fs = std::filesystem;

std::error_code os_error(int err) { return err ? std::error_code(err, std::generic_category()) : std::error_code(); }

// What stands where a file is to be read or written, when it is no regular file: the
// value of an error of `not_regular_category()`, plus `kViaLink` when a link at the
// name leads there.
enum class Occupant { Folder = 1, Fifo, Device, Socket, Other };
constexpr int kViaLink = 0x100;

Occupant occupant_of(mode_t mode) {
  if (S_ISDIR(mode)) return Occupant::Folder;
  if (S_ISFIFO(mode)) return Occupant::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Occupant::Device;
  if (S_ISSOCK(mode)) return Occupant::Socket;
  return Occupant::Other;
}

std::string_view noun_of(Occupant occupant) {
  switch (occupant) {
    case Occupant::Folder: return "folder";
    case Occupant::Fifo: return "FIFO";
    case Occupant::Device: return "device";
    case Occupant::Socket: return "socket";
    case Occupant::Other: break;
  }
  return "special file";
}

// "a FIFO", "a device" ...
std::string kind_of(mode_t mode) { return fmt::format("a {}", noun_of(occupant_of(mode))); }

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "shell::files::not_regular"; }
  std::string message(int value) const override {
    const std::string_view noun = noun_of(static_cast<Occupant>(value & ~kViaLink));
    if (value & kViaLink) return fmt::format("it is a link to a {0}, not to a regular file; the {0} is left as it is", noun);
    return fmt::format("it is a {}, not a regular file, and is left as it is", noun);
  }
};

std::error_code not_regular(mode_t mode, bool via_link) {
  return std::error_code(static_cast<int>(occupant_of(mode)) | (via_link ? kViaLink : 0), not_regular_category());
}

// The refusal for the resolved `target` of a write (not followed, see `write_target`):
// empty when nothing or a regular file stands there.
std::error_code refuse_target(const fs::path& target, bool via_link) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  // A link left at the resolved name is one that leads round in a circle.
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  return not_regular(st.st_mode, via_link);
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// The file a write to `path` lands in: a link to the user's own file stays a link,
// and one that leads to nothing yet leads to the file the write creates. A circle of
// links ends at a link, which no write replaces.
fs::path write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) {
      if (hops == 0) return path;
      // Links in the folders above resolved too, so that the temporary file is made
      // beside the real file.
      auto resolved = fs::weakly_canonical(p, ec);
      return ec ? p : resolved;
    }
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : folder_of(p) / next;
  }
  return p;
}

// Writes all of `text` to `fd`; an errno or 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Rewrites the file in place, for when no temporary file can be renamed over it (a
// bind-mounted file, a folder the user may not write while the file is writable). Not
// atomic, but a save then succeeds wherever a plain write would. Writes only into a
// regular file, checked on the descriptor: opened without waiting and without
// following a link, so that whatever was swapped in since the check neither holds
// the save (a FIFO without reader) nor takes its bytes.
std::error_code write_in_place(const fs::path& target, std::string_view text, bool via_link) {
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without reader, a device without its hardware: say what stands there.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return not_regular(st.st_mode, via_link);
    }
    return os_error(err);
  }
  struct stat st {};
  std::error_code err;
  if (::fstat(fd, &st) != 0) {
    err = os_error(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = not_regular(st.st_mode, via_link);
  }
  if (!err) err = os_error(write_all(fd, text));
  // Cut what an older, longer text left behind, then make it durable.
  if (!err && (::ftruncate(fd, static_cast<off_t>(text.size())) != 0 || ::fsync(fd) != 0)) err = os_error(errno);
  if (::close(fd) != 0 && !err) err = os_error(errno);
  return err;
}

// Errors of the temporary file or of its rename after which writing the file itself
// may still work.
bool in_place_may_work(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

}  // namespace

const std::error_category& not_regular_category() {
  static const NotRegularCategory category;
  return category;
}

std::error_code refuse_not_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  struct stat link {};
  return not_regular(st.st_mode, ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder meanwhile.
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return os_error(errno);
  }
  return {};
}

std::error_code create_private_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno == EEXIST ? std::error_code() : os_error(errno);
  ::close(fd);
  return {};
}

ReadResult read_small_file(const std::filesystem::path& path, std::size_t limit) {
  ReadResult out;
  auto unreadable = [&out](int err) {
    out.status = ReadResult::Status::Unreadable;
    out.error = os_error(err);
    out.reason = out.error.message();
    out.bytes.clear();
    return out;
  };
  auto not_regular = [&out](mode_t mode) {
    out.status = ReadResult::Status::NotRegular;
    out.reason = kind_of(mode);
    return out;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return unreadable(errno);
  }
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  char buffer[8192];
  while (true) {
    // Never more than one byte beyond the limit: enough to tell the file is too large.
    const std::size_t room = limit + 1 - out.bytes.size();
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (out.bytes.size() > limit) {
      out.status = ReadResult::Status::TooLarge;
      out.reason = fmt::format("the file is larger than {} bytes", limit);
      out.bytes.clear();
      return out;
    }
  }
  out.status = ReadResult::Status::Read;
  return out;
}

std::string temporary_save_name(const std::filesystem::path& target, long pid, unsigned n) {
  return fmt::format(".{}.{}-{}.tmp", target.filename().string(), pid, n);
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  const bool via_link = fs::is_symlink(path, ec);
  const fs::path target = write_target(path);
  // Only a regular file is ever replaced: a device, FIFO, socket or folder at the name
  // or behind a link there stays as it is.
  if (auto refused = refuse_target(target, via_link)) return refused;
  if (!fs::exists(fs::symlink_status(target, ec)) && target.has_parent_path()) {
    if (auto made = create_private_folders(target.parent_path())) return made;
  }

  // Write a temporary file beside the target, flush it and rename it over the target,
  // so that a crash or a full disk never leaves a half-written file. Its name is this
  // process's and this save's own, so writers never share one.
  static std::atomic<unsigned> counter{0};
  const fs::path dir = folder_of(target);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir / temporary_save_name(target, ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  auto fall_back = [&](int err) -> std::error_code {
    if (!in_place_may_work(err)) return os_error(err);
    const std::error_code in_place = write_in_place(target, text, via_link);
    if (!in_place || in_place.category() == not_regular_category()) return in_place;
    return os_error(err);
  };
  if (fd < 0) return fall_back(errno);

  auto fail = [&](std::error_code err) -> std::error_code {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };

  // Keep the permissions the user gave the existing file.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);

  if (const int err = write_all(fd, text)) return fail(os_error(err));
  if (::fsync(fd) != 0) return fail(os_error(errno));
  if (::close(fd) != 0) {
    fd = -1;
    return fail(os_error(errno));
  }
  fd = -1;
  // Looked at again as late as it can be: the text took its time to reach the disk,
  // and whatever was put in the file's place meanwhile is not replaced either.
  if (auto refused = refuse_target(target, via_link)) return fail(refused);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fall_back(err);
  }

  // Make the rename itself durable; a failure here loses nothing already written.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::size_t remove_interrupted_saves(const std::filesystem::path& path) {
  std::size_t removed = 0;
  std::vector<fs::path> files{write_target(path)};
  if (files.front() != path) files.push_back(path);
  for (const fs::path& file : files) {
    std::error_code ec;
    const std::string prefix = "." + file.filename().string() + ".";
    for (fs::directory_iterator it(folder_of(file), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < prefix.size() + 4 || !name.ends_with(".tmp") || !name.starts_with(prefix)) continue;
      // ".<file>.<pid>-<n>.tmp", by a process that is gone (or by this one, which has
      // not saved yet): what an interrupted save left behind.
      const std::string_view rest = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
      const auto dash = rest.find('-');
      if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
      if (!std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) continue;
      long pid = 0;
      if (std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc()) continue;
      const bool gone = pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
      if (!gone || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (fs::remove(it->path(), ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace shell::files
