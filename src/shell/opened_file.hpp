#pragma once
// Opening a file whose path came from the page or the library, for reading.
//
// Between a check of a path and its open, anyone who can write into the folder (a
// shared library folder) may put something else there: a FIFO, whose open would wait
// for a writer and hold up the thread that opens it (the main thread, for the asset
// protocol), or a device. So the open never waits, and what was opened is judged on
// the descriptor itself: a regular file, with the size it has there. Every reader of
// such paths opens them here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace shell {

// A file descriptor that is closed with its owner. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Why a file was not opened.
struct OpenFailure {
  // The error number of the open or of the look at the descriptor; EISDIR for a
  // folder; 0 for any other node that is not a regular file (FIFO, device, socket).
  int error = 0;
  // The system's text for the error, or "not a regular file".
  std::string text() const;
};

// Whether a link in the path's last component is followed.
enum class LastLink {
  // The path was resolved already (the asset scope judged its real path): a link put
  // in its place since is not followed.
  Refuse,
  // The path is as the user gave it; a link to a regular file is fine.
  Follow,
};

// A regular file opened read-only, without waiting: the descriptor (close-on-exec,
// non-blocking, never the process's controlling terminal) and the file's size when it
// was opened. Move-only; closes the file when destroyed.
class OpenedFile {
 public:
  static std::expected<OpenedFile, OpenFailure> open(const std::filesystem::path& path,
                                                     LastLink last = LastLink::Refuse);

  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return fd_.release(); }

 private:
  OpenedFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace shell
