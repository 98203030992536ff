#pragma once
// The audio file a tag read works on: read at offsets, never past the end the file had
// when it was opened, with a window of its own for the walks that look at the file's
// structure before TagLib reads it; and what TagLib may read of it in small reads.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "libs/error.hpp"

namespace sonavel::track::tags {

// TagLib reads a file through one buffer of this size; the walks look at it through a
// window of the same size, and copy pieces of up to half of it.
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

class SourceFile {
 public:
  // Opens `path` for reading: never waits on a FIFO named like an audio file, and
  // judges the node it opened (a regular file, or a link to one).
  static Result<std::unique_ptr<SourceFile>> open(const std::filesystem::path& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // The file's size when it was opened.
  long size() const { return size_; }
  const std::string& name() const { return name_; }

  // Reads up to `length` bytes at `offset`; stops early at the end or on an error.
  long read_at(long offset, char* dest, unsigned long length);

  // Bytes of the file for a walk, through its window (fewer at the file's end).
  std::string_view peek(long offset, long length) {
    if (offset < 0) return {};
    if (offset < window_start_ || std::min(offset + length, size_) > window_start_ + window_len_) move_window(offset);
    const long from = offset - window_start_;
    return {window_ + from, static_cast<std::size_t>(std::clamp<long>(window_len_ - from, 0, length))};
  }

  // `length` bytes from `offset` (fewer at the end): small ones through the window,
  // large ones read as they are.
  std::string bytes(long offset, long length);

  // Where `pattern` (a few bytes) first stands from `from` on, looked for through the
  // window in the `within` bytes from there, as TagLib looks for a stream's mark; -1
  // when it is not there.
  long find(std::string_view pattern, long from, long within);

 private:
  SourceFile(int fd, long size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  void move_window(long offset);

  int fd_;
  long size_;
  std::string name_;
  char window_[READ_BUFFER_SIZE];
  long window_start_ = 0;
  long window_len_ = 0;
};

// What TagLib may read of a file in small reads. It hunts for frames, pages and tag
// headers in small reads (and looks at each byte of them: some 40 ms per MiB for MPEG
// frames): a damaged file that sends it through gigabytes of junk ends after this many
// bytes of them. Real files need far less: block headers, page headers, a few KiB
// before the first frame.
inline constexpr long SEARCH_BUDGET = 8L * 1024 * 1024;
// The walk over an AAC stream's frame headers (7 bytes a frame) has its own too: some
// 60 hours of audio.
inline constexpr long FRAME_WALK_BUDGET = 64L * 1024 * 1024;

class ReadBudgets {
 public:
  // How much of a small read of `wanted` bytes may go ahead (0: none).
  long take(bool frame_walk, long wanted) {
    long& budget = frame_walk ? frame_walk_ : search_;
    if (budget <= 0) return 0;
    const long n = std::min(wanted, budget);
    budget -= n;
    return n;
  }

 private:
  long search_ = SEARCH_BUDGET;
  long frame_walk_ = FRAME_WALK_BUDGET;
};

}  // namespace sonavel::track::tags
