#include "shell/opened_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

std::string OpenFailure::text() const {
  return error == 0 ? std::string("not a regular file") : std::string(std::strerror(error));
}

std::expected<OpenedFile, OpenFailure> OpenedFile::open(const std::filesystem::path& path, LastLink last) {
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer
  // (reads of a regular file are not affected by it).
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (last == LastLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(OpenFailure{errno});
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return std::unexpected(OpenFailure{errno});
  if (S_ISDIR(info.st_mode)) return std::unexpected(OpenFailure{EISDIR});
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenFailure{0});
  return OpenedFile(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

}  // namespace shell
