#include "libs/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sonavel {

Result<void> migrate_config_folder() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(AppError::io_message("Could not find config directory"));
  return migrate_config_folder(*dir);
}

Result<void> migrate_config_folder(const std::filesystem::path& config_dir) {
  namespace fs = std::filesystem;
  const fs::path old_dir = config_dir / "./quorvel";
  const fs::path new_dir = config_dir / "./sonavel";
  std::error_code ec;
  const bool old_exists = fs::exists(old_dir, ec);
  const bool new_exists = fs::exists(new_dir, ec);
  if (!old_exists || new_exists) return {};
  fs::rename(old_dir, new_dir, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  std::puts("Renamed config folder from quorvel to sonavel");
  std::fflush(stdout);
  return {};
}

namespace {

namespace fs = std::filesystem;

// A config.toml larger than this is no configuration file (the real one is a few
// hundred bytes); it is not read into memory.
constexpr std::uintmax_t kMaxConfigBytes = 16 * 1024 * 1024;

std::expected<Config, std::string> parse_config_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::unexpected("the file is not valid UTF-8");
  return config_from_toml(bytes);
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

struct FileRead {
  enum class Status { Missing, Read, NotRegular, Unreadable } status = Status::Missing;
  std::string bytes;   // Read
  std::string reason;  // NotRegular, Unreadable
};

// Reads config.toml without ever blocking: only a regular file is opened (without
// waiting, should it turn into a FIFO meanwhile) and read.
FileRead read_config_bytes(const fs::path& path) {
  FileRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.status = FileRead::Status::Unreadable;
    out.reason = AppError::io_errno(errno).display();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = FileRead::Status::NotRegular;
    out.reason = std::string(kind_of(st.st_mode));
    return out;
  }
  out.status = FileRead::Status::Unreadable;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.reason = AppError::io_errno(errno).display();
    return out;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = FileRead::Status::NotRegular;
    out.reason = std::string(kind_of(st.st_mode));
    ::close(fd);
    return out;
  }
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.reason = AppError::io_errno(errno).display();
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (out.bytes.size() > kMaxConfigBytes) {
      out.reason = fmt::format("the file is larger than {} bytes", kMaxConfigBytes);
      ::close(fd);
      return out;
    }
  }
  ::close(fd);
  out.status = FileRead::Status::Read;
  return out;
}

// Keeps the one copy of a config.toml that is about to be replaced by the defaults:
// its bytes when they could be read, else the file itself moved aside.
Result<void> keep_backup(const fs::path& path, const fs::path& backup, const FileRead& read) {
  if (read.status == FileRead::Status::Read) return write_text_file(backup, read.bytes);
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return {};
}

}  // namespace

std::optional<Config> parse_config_file(std::string_view bytes) {
  auto config = parse_config_text(bytes);
  if (!config) return std::nullopt;
  return std::move(*config);
}

Result<std::shared_ptr<ConfigManager>> load_config() { return load_config(get_storage_dir()); }

Result<std::shared_ptr<ConfigManager>> load_config(const std::filesystem::path& storage_dir) {
  const auto path = storage_dir / "config.toml";
  const auto backup = storage_dir / "config.toml.bak";
  std::vector<std::string> notes;
  if (const auto removed = remove_interrupted_saves(path)) {
    notes.push_back(fmt::format("Removed {} temporary file(s) of an interrupted save of {}", removed, path_quoted(path)));
  }

  std::optional<Config> config;
  bool write_back = true;
  const FileRead read = read_config_bytes(path);
  std::string failure;
  switch (read.status) {
    case FileRead::Status::Missing:
      break;
    case FileRead::Status::Read:
      if (auto parsed = parse_config_text(read.bytes)) config = std::move(*parsed);
      else failure = parsed.error();
      break;
    case FileRead::Status::NotRegular:
      // Whatever stands there (a folder above all) stays untouched; saves made later
      // report their own failure.
      write_back = false;
      notes.push_back(fmt::format("{} is {}, not a configuration file: the default settings are used and it is left as it is",
                                  path_quoted(path), read.reason));
      break;
    case FileRead::Status::Unreadable:
      failure = read.reason;
      break;
  }
  if (!failure.empty()) {
    if (auto kept = keep_backup(path, backup, read)) {
      notes.push_back(fmt::format("{} could not be read ({}): a copy was kept as {} and the default settings are used",
                                  path_quoted(path), failure, path_quoted(backup)));
    } else {
      // Without a copy the file is not overwritten: it stays for the user to mend.
      write_back = false;
      notes.push_back(fmt::format("{} could not be read ({}) and no copy could be kept ({}): the default settings are "
                                  "used and the file is left as it is",
                                  path_quoted(path), failure, kept.error().display()));
    }
  }
  if (!config) config = default_config();
  if (write_back) {
    if (auto written = write_config_file(path, *config); !written) return std::unexpected(written.error());
  }
  auto manager = std::make_shared<ConfigManager>(path, std::move(*config));
  manager->set_startup_notes(std::move(notes));
  return manager;
}

}  // namespace sonavel
