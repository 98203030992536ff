/*
 * Serves TagLib's reads from the View at a position kept by seek and tell, and charges each read
 * to a budget before any byte is fetched. Small reads share one 8 KiB buffer, which is refilled
 * from the current position when a read would run outside it.
 */
#include "libs/track/tags/taglib_stream.hpp"

#include <algorithm>

namespace sonavel::track::tags {

TagLib::ByteVector ViewStream::readBlock(unsigned long length) {
  const long size = view_.size();
  if (pos_ >= size || length == 0) return {};
  // While the frame walk is on, even a large read is charged to the frame-walk budget; an
  // exhausted or refusing budget returns an empty vector, which TagLib takes as the end of the
  // data.
  if (frame_walk_ || length < READ_BUFFER_SIZE) {
    // The search and the frame walk: small reads, through the buffer.
    const long allowed = reads_.take(frame_walk_, std::min<long>(static_cast<long>(length), size - pos_));
    if (allowed <= 0) return {};
    length = static_cast<unsigned long>(allowed);
  } else {
    length = static_cast<unsigned long>(std::min<long>(static_cast<long>(length), size - pos_));
    if (!budget_.hold(static_cast<long>(length))) return {};
  }
  TagLib::ByteVector out;
  if (length >= READ_BUFFER_SIZE) {
    out.resize(static_cast<unsigned int>(length));
    const long got = view_.read(pos_, out.data(), length);
    out.resize(static_cast<unsigned int>(got));
    pos_ += got;
    return out;
  }
  if (pos_ < buf_start_ || pos_ + static_cast<long>(length) > buf_start_ + buf_len_) {
    buf_start_ = pos_;
    buf_len_ = view_.read(pos_, buf_, READ_BUFFER_SIZE);
  }
  const long offset = pos_ - buf_start_;
  const long avail = std::max<long>(0, std::min<long>(static_cast<long>(length), buf_len_ - offset));
  out = TagLib::ByteVector(buf_ + offset, static_cast<unsigned int>(avail));
  pos_ += avail;
  return out;
}

void ViewStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = pos_;
  if (p == End) base = view_.size();
  // A seek before the start clamps to 0; a position past the end is kept, and readBlock then
  // returns nothing.
  pos_ = std::max<long>(0, base + offset);
}

}  // namespace sonavel::track::tags
