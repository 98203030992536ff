/*
 * Reads an audio file by offset for the tag walks and for TagLib's stream, never past the size
 * taken when it was opened. open turns a failed open into a tag-reader error, and the destructor
 * closes the descriptor taken from the opened file. read_at underlies the rest: move_window fills
 * the window that peek serves, bytes uses peek for small requests and read_at for large ones, and
 * find scans through peek in overlapping chunks.
 */
#include "libs/track/tags/source_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "shell/opened_file.hpp"

namespace sonavel::track::tags {

Result<std::unique_ptr<SourceFile>> SourceFile::open(const std::filesystem::path& path) {
  auto opened = shell::OpenedFile::open(path, shell::LastLink::Follow);
  if (!opened) {
    const int err = opened.error().error;
    // An error code of 0 is reported as a node that is not a regular file; any other code is shown
    // as that errno's message.
    return std::unexpected(AppError::tag_reader(err == 0 ? std::string("Not a regular file") : AppError::io_errno(err).display()));
  }
  const long size = static_cast<long>(opened->size());
  return std::unique_ptr<SourceFile>(new SourceFile(opened->release(), size, path.native()));
}

SourceFile::~SourceFile() { ::close(fd_); }

long SourceFile::read_at(long offset, char* dest, unsigned long length) {
  // Not past the end the file had when opened: a read there finds nothing, and costs
  // a call.
  if (offset < 0 || offset >= size_) return 0;
  length = std::min<unsigned long>(length, static_cast<unsigned long>(size_ - offset));
  long done = 0;
  while (done < static_cast<long>(length)) {
    // pread uses no shared file position. EINTR retries the read, while an error or a zero-byte
    // read returns what was read so far.
    const ssize_t n = ::pread(fd_, dest + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

void SourceFile::move_window(long offset) {
  // Near the file's end the window reaches it, so that the looks there share it.
  window_start_ = std::max(0L, std::min(offset, size_ - static_cast<long>(READ_BUFFER_SIZE)));
  window_len_ = read_at(window_start_, window_, READ_BUFFER_SIZE);
}

std::string SourceFile::bytes(long offset, long length) {
  if (length <= static_cast<long>(READ_BUFFER_SIZE / 2)) return std::string(peek(offset, length));
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* dest, std::size_t n) {
    return static_cast<std::size_t>(read_at(offset, dest, n));
  });
  return out;
}

long SourceFile::find(std::string_view pattern, long from, long within) {
  const long chunk = static_cast<long>(READ_BUFFER_SIZE / 2);
  // Chunks overlap by pattern.size()-1 bytes, so a match that straddles two chunks is still found;
  // with 4096-byte chunks and a 4-byte pattern, each step advances 4093 bytes.
  const long step = chunk - static_cast<long>(pattern.size()) + 1;
  const long end = std::min(size_, from + within);
  for (long at = from; at < end; at += step) {
    const auto bytes = peek(at, std::min(chunk, end - at + static_cast<long>(pattern.size()) - 1));
    if (const auto found = bytes.find(pattern); found != std::string_view::npos) return at + static_cast<long>(found);
    if (static_cast<long>(bytes.size()) < chunk) break;
  }
  return -1;
}

}  // namespace sonavel::track::tags
