/*
 * Builds a view as segments in order, each either a file range or bytes held here, whose starts
 * run on from 0 without gaps. Walks append with add_file_range, add_bytes and add_pieces; finish
 * sets the size and switches read from the raw file to the segments.
 */
#include "libs/track/tags/view.hpp"

#include <algorithm>
#include <cstring>

namespace sonavel::track::tags {

void View::add_file_range(long offset, long length) {
  if (length <= 0) return;
  if (!segments_.empty()) {
    auto& last = segments_.back();
    // A range that continues the previous file range in the file joins it, even when it is small.
    if (last.file_offset >= 0 && last.file_offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  // A small piece (a header, a text frame) is copied: TagLib reads the view in small
  // reads, and one read of the file for each such piece would cost more than it.
  if (length <= static_cast<long>(READ_BUFFER_SIZE / 2)) {
    add_bytes(std::string(file_->peek(offset, length)));
    return;
  }
  // Each start is where the previous segment ends, which keeps the segments sorted for the binary
  // search in read.
  const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
  segments_.push_back({start, length, offset, {}});
}

void View::add_bytes(std::string bytes) {
  // Made bytes join the last segment only when it holds bytes; an empty one is never extended.
  if (!segments_.empty() && segments_.back().file_offset < 0 && segments_.back().length > 0) {
    segments_.back().bytes += bytes;
    segments_.back().length += static_cast<long>(bytes.size());
    return;
  }
  const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
  const long length = static_cast<long>(bytes.size());
  segments_.push_back({start, length, -1, std::move(bytes)});
}

void View::add_pieces(std::vector<Segment>& pieces) {
  for (auto& piece : pieces) {
    if (piece.file_offset >= 0) add_file_range(piece.file_offset, piece.length);
    else if (piece.length > 0) add_bytes(std::move(piece.bytes));
  }
}

Walk View::finish() {
  // An empty view gets one zero-length segment, so size_ is 0 and read finds nothing rather than
  // falling back to the file.
  if (segments_.empty()) segments_.push_back({0, 0, -1, {}});
  size_ = segments_.back().start + segments_.back().length;
  made_ = true;
  return Walk::View;
}

long View::read(long offset, char* dest, unsigned long length) {
  if (!made_) return file_->read_at(offset, dest, length);
  // upper_bound finds the first segment starting after offset, and the one before it holds offset.
  // Example: with starts 0, 12 and 20, offset 15 lands on the segment at 12, 3 bytes in.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                             [](long value, const Segment& s) { return value < s.start; });
  if (it == segments_.begin()) return 0;
  --it;
  long done = 0;
  for (; it != segments_.end() && done < static_cast<long>(length); ++it) {
    const long from = offset + done - it->start;
    if (from < 0 || from >= it->length) break;
    const long n = std::min<long>(it->length - from, static_cast<long>(length) - done);
    if (it->file_offset < 0) {
      std::memcpy(dest + done, it->bytes.data() + from, static_cast<std::size_t>(n));
      done += n;
    } else {
      const long got = file_->read_at(it->file_offset + from, dest + done, static_cast<unsigned long>(n));
      done += got;
      // A short file read ends the copy, so the count returned never skips over a gap.
      if (got < n) break;
    }
  }
  return done;
}

}  // namespace sonavel::track::tags
