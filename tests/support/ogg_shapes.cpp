/*
 * Builds Ogg Vorbis or Opus files whose comments have a random shape, and can then damage the
 * comment packet without breaking the page framing. random_ogg_shape has TagLib write the fields
 * into a fresh file and reads the file back. To edit bytes it uses comment_packet_offsets, which
 * maps packet indices to file offsets because the comment may be split across pages.
 * fix_ogg_checksums must run after any edit so that each page's CRC matches its new bytes. Both
 * walk the pages through each_page, which reads only each page's 27-byte header and lacing table.
 */
#include "support/ogg_shapes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include <taglib/flacpicture.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::testing {

namespace {

// The fixed part of an Ogg page header: byte 26 holds the length of the lacing table, and bytes 22
// to 25 hold the checksum, little-endian.
constexpr std::size_t PAGE_HEADER = 27;

// An MSB-first CRC-32 over polynomial 0x04C11DB7, with a start value of zero and no final
// inversion, as Ogg pages use. The 256-entry table is built once, on the first call.
std::uint32_t ogg_crc(const char* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(p[i])) & 0xFF];
  return crc;
}

// Calls `page(offset, segments, data offset)` for each page of `ogg` in turn; false
// when a page runs past the end.
template <typename F>
bool each_page(const std::string& ogg, F page) {
  // The walk stops quietly when fewer than 27 bytes remain, so short trailing bytes are not
  // reported. A page that does not start with the capture pattern makes the walk fail.
  for (std::size_t at = 0; at + PAGE_HEADER <= ogg.size();) {
    if (ogg.compare(at, 4, "OggS") != 0) return false;
    const std::size_t count = static_cast<unsigned char>(ogg[at + 26]);
    std::size_t data = at + PAGE_HEADER + count, length = 0;
    // The body length is the sum of the lacing values; for example, lacing 255, 255, 10 gives a
    // 520-byte body.
    for (std::size_t i = 0; i < count; ++i) length += static_cast<unsigned char>(ogg[at + PAGE_HEADER + i]);
    if (data + length > ogg.size()) return false;
    // A callback that returns false ends the walk early, and the walk still counts as a success.
    if (!page(at, count, data)) return true;
    at = data + length;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<std::size_t> comment_packet_offsets(const std::string& ogg) {
  std::vector<std::size_t> out;
  // Packet 0 is the identification header and packet 1 is the comment; counting stops once packet
  // 1 is complete.
  int packet = 0;
  const bool whole = each_page(ogg, [&](std::size_t at, std::size_t count, std::size_t data) {
    for (std::size_t i = 0; i < count && packet <= 1; ++i) {
      const std::size_t length = static_cast<unsigned char>(ogg[at + PAGE_HEADER + i]);
      if (packet == 1) {
        for (std::size_t k = 0; k < length; ++k) out.push_back(data + k);
      }
      data += length;
      // A lacing value below 255 ends a packet, while a run of 255s continues it onto the next
      // segment or page, which is how a comment of several pages is followed.
      if (length < 255) ++packet;
    }
    // Returning false once the comment has ended keeps later pages from being walked.
    return packet <= 1;
  });
  // A page cut short before the comment is complete empties the result, so the caller gets no
  // partial map.
  if (!whole) out.clear();
  return out;
}

void fix_ogg_checksums(std::string& ogg) {
  each_page(ogg, [&](std::size_t at, std::size_t count, std::size_t data) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length += static_cast<unsigned char>(ogg[at + PAGE_HEADER + i]);
    // The checksum field is zeroed before hashing because the page CRC is taken over the page with
    // that field set to zero; the result is then stored little-endian.
    for (int i = 0; i < 4; ++i) ogg[at + 22 + i] = 0;
    const std::uint32_t crc = ogg_crc(ogg.data() + at, data + length - at);
    for (int i = 0; i < 4; ++i) ogg[at + 22 + i] = static_cast<char>(crc >> (8 * i));
    return true;
  });
}

OggShape random_ogg_shape(std::mt19937& rng, const std::string& format) {
  // True with a probability of about one in `one_in`.
  const auto chance = [&](int one_in) { return rng() % static_cast<unsigned>(one_in) == 0; };
  TempDir dir;
  const auto file = make_audio(dir / ("shape." + format), 1.0);
  OggShape shape;
  const auto edit = [&](TagLib::Ogg::XiphComment& c) {
    const auto add = [&](std::string key, const std::string& value) {
      if (chance(8)) key = ascii_lower(key);  // keys are read in any case
      c.addField(key, TagLib::String(value, TagLib::String::UTF8), false);
    };
    add("TITLE", "Ogg title");
    // Adds one to three ARTIST fields, so the same key can appear more than once.
    for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) add("ARTIST", "Artist " + std::to_string(i));
    add("ALBUM", "Album");
    if (chance(2)) add("ALBUMARTIST", "Album artist");
    if (chance(2)) add("GENRE", chance(2) ? "Rock" : "17");
    add(chance(2) ? "DATE" : "YEAR", chance(2) ? "2001-05-17" : "1999");
    add("TRACKNUMBER", chance(3) ? "3/12" : "3");
    if (chance(2)) add(chance(2) ? "TRACKTOTAL" : "TOTALTRACKS", "12");
    if (chance(2)) add("DISCNUMBER", "1");
    if (chance(3)) add(chance(2) ? "DISCTOTAL" : "TOTALDISCS", "2");
    if (chance(3)) add("COMPILATION", chance(2) ? "1" : "0");
    // Fields of many counts and sizes: a value of several pages, thousands of tiny ones.
    static const unsigned counts[] = {0, 1, 10, 300, 3000};
    static const unsigned sizes[] = {1, 40, 1000, 70'000, 200'000};
    const unsigned count = counts[rng() % 5], size = sizes[rng() % 5];
    // Large values are capped at two fields: 3000 fields of 200,000 bytes would come to 600 MB,
    // while two fields keep it at 400,000 bytes.
    const unsigned n = size >= 70'000 ? std::min(count, 2u) : count;
    for (unsigned i = 0; i < n; ++i) add(chance(2) ? "COMMENT" : "NOTE", std::string(size, static_cast<char>('a' + i % 26)));
    shape.name = format + ": " + std::to_string(n) + " more fields of " + std::to_string(size) + " bytes";
    if (chance(3)) {
      auto* pic = new TagLib::FLAC::Picture;
      pic->setType(chance(2) ? TagLib::FLAC::Picture::FrontCover : TagLib::FLAC::Picture::Illustration);
      pic->setMimeType(chance(2) ? "image/jpeg" : "image/png");
      std::string data = make_image(pic->mimeType() == "image/png" ? "png" : "jpg");
      // Pads the image with up to 149,999 extra bytes so that the picture, and with it the
      // comment, can span many pages.
      data.resize(data.size() + rng() % 150'000, 'p');
      pic->setData(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
      c.addPicture(pic);
      shape.name += ", a picture of " + std::to_string(data.size()) + " bytes";
    }
  };
  if (format == "ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    edit(*f.tag());
    if (!f.save()) throw std::runtime_error("TagLib could not save " + file.string());
  } else {
    TagLib::Ogg::Opus::File f(file.c_str());
    edit(*f.tag());
    if (!f.save()) throw std::runtime_error("TagLib could not save " + file.string());
  }
  shape.bytes = read_file(file);
  // Half of the shapes are returned exactly as TagLib wrote them.
  if (!chance(2)) return shape;
  // Bytes of the comment changed in place: its field count, a field's length, any byte.
  const auto at = comment_packet_offsets(shape.bytes);
  const std::size_t head = format == "ogg" ? 7 : 8;  // "\x03vorbis", "OpusTags"
  // The indices below are positions within the comment packet, mapped through `at` to file
  // offsets. The magic is followed by the vendor length, so the packet must hold at least the
  // magic, that length and a field count.
  if (at.size() < head + 8) return shape;
  // Reads a little-endian 32-bit value starting at packet index `i`; its four bytes may lie on
  // different pages.
  const auto u32 = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(shape.bytes[at[i + k]]);
    return v;
  };
  const auto put32 = [&](std::size_t i, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) shape.bytes[at[i + k]] = static_cast<char>(v >> (8 * k));
  };
  // The field count follows the vendor string: in Vorbis, a 20-byte vendor string puts it at 7 + 4
  // + 20 = 31.
  const std::size_t count_at = head + 4 + u32(head);
  for (unsigned m = 0, n = 1 + rng() % 3; m < n; ++m) {
    // Kinds 0 and 1 edit the count or the first field's length when the packet is long enough.
    // Otherwise, and for kinds 2 and 3, one byte is changed: kind 2 overwrites it, and every other
    // kind flips one of its bits.
    const unsigned kind = rng() % 4;
    if (kind == 0 && count_at + 4 <= at.size()) {
      const std::uint32_t count = u32(count_at);
      const std::uint32_t to[] = {0, count - 1, count + 1, count + 1000, 0xFFFFFFFFu};
      put32(count_at, to[rng() % 5]);
      shape.name += ", field count changed";
    } else if (kind == 1 && count_at + 8 <= at.size()) {
      const std::uint32_t length = u32(count_at + 4);
      const std::uint32_t to[] = {0, length - 1, length + 1, length + 100, 0x7FFFFFFFu};
      put32(count_at + 4, to[rng() % 5]);
      shape.name += ", first field's length changed";
    } else {
      const std::size_t i = at[rng() % at.size()];
      shape.bytes[i] = kind == 2 ? static_cast<char>(rng()) : static_cast<char>(shape.bytes[i] ^ (1 << (rng() % 8)));
      shape.name += ", a byte changed";
    }
  }
  // Only packet bytes were changed, so the lacing stays valid and the pages can still be walked to
  // recompute each CRC.
  fix_ogg_checksums(shape.bytes);
  return shape;
}

}  // namespace sonavel::testing
