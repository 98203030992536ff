/*
 * Builds the raw bytes of a small ID3v2 tag for TagLib: a frame header in the 2.2, 2.3 or 2.4
 * layout, a frame TagLib cannot size, and a tag header with a syncsafe size.
 */
#include "libs/track/tags/id3v2_writer.hpp"

#include "libs/track/tags/bytes.hpp"

namespace sonavel::track::tags {

std::string id3v2_frame_header(std::string_view id, std::uint32_t n, unsigned int version, bool encrypted) {
  std::string out(id);
  if (version < 3) {
    // In 2.2 the id is followed only by a three-byte big-endian size, with no flag bytes.
    out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return out;
  }
  if (version == 3) {
    out += store_be32(n);
  } else {
    // A 2.4 size is syncsafe, seven bits per byte: 200 = 1×128 + 72 is written as 0x00 0x00 0x01
    // 0x48.
    out += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F), static_cast<char>((n >> 7) & 0x7F),
            static_cast<char>(n & 0x7F)};
  }
  out += '\0';
  // The second flag byte holds encryption, which is bit 0x40 in 2.3 and bit 0x04 in 2.4; the first
  // flag byte is always zero.
  out += static_cast<char>(encrypted ? (version == 3 ? 0x40 : 0x04) : 0);
  return out;
}

std::string id3v2_unreadable_frame(long header_size) {
  // An 'X' followed by zeros, one byte longer than a frame header, so its size field reads as
  // zero.
  std::string bad(static_cast<std::size_t>(header_size + 1), '\0');
  bad[0] = 'X';
  return bad;
}

std::string id3v2_tag_header(unsigned int version, unsigned int revision, long size) {
  std::string header = {'I', 'D', '3', static_cast<char>(version), static_cast<char>(revision), 0};
  header.resize(10);
  // Same syncsafe split as a 2.4 frame size, from the high seven bits down into bytes 6 to 9.
  for (int i = 0; i < 4; ++i) header[6 + i] = static_cast<char>((size >> (7 * (3 - i))) & 0x7F);
  return header;
}

}  // namespace sonavel::track::tags
