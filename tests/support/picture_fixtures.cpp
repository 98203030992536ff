/*
 * Produces picture bytes for tests in three ways. Tiny PNG, JPEG, BMP and GIF files are assembled
 * by hand with headers that claim large dimensions. Real pictures and animations are made by
 * ffmpeg and cached. A GIF can also have a large XMP application extension spliced into it. The
 * hand-built formats share the big- and little-endian writers and the chunk and segment framers,
 * and PNG chunks are checksummed by crc32. Every ffmpeg-made result goes through ffmpeg_made,
 * whose cache is keyed by its arguments and guarded by a mutex, so threads share one file per
 * request.
 */
#include "support/picture_fixtures.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::testing {

namespace {

// A bitwise reflected CRC-32 (polynomial 0xEDB88320, with an inverted start value and a final
// inversion), as PNG chunks use. `0u - (crc & 1u)` is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_be16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

// The length field counts only the data, while the CRC covers the type and the data, so each chunk
// takes 12 bytes more than its data.
void png_chunk(std::string& out, std::string_view type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  put_be32(out, crc32(body));
}

void jpeg_segment(std::string& out, unsigned char marker, const std::string& data) {
  out.push_back('\xff');
  out.push_back(static_cast<char>(marker));
  // A JPEG segment's length counts its own two bytes plus the data, but not the marker.
  put_be16(out, static_cast<std::uint32_t>(data.size() + 2));
  out += data;
}

}  // namespace

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, not interlaced
  // IHDR holds 13 bytes: the claimed width and height, both big-endian, followed by the five fixed
  // fields.
  png_chunk(out, "IHDR", ihdr);
  // One whole row of a 20000-pixel-wide picture (a filter byte and 20000 zeros),
  // deflated: a decoder that gets it sets up the whole picture's pixels.
  static constexpr unsigned char kRow[] = {0x78, 0xda, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0,
                                           0xf5, 0x4f, 0x6d, 0x0d, 0x0f, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0xb8, 0x30, 0x4e, 0x21, 0x00, 0x01};
  png_chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(kRow), sizeof kRow));
  png_chunk(out, "IEND", "");
  // 8 signature bytes, 25 for IHDR, 54 for IDAT with its 42 data bytes and 12 for IEND make 99;
  // the check throws if any of these pieces changes size.
  if (out.size() != 99) throw std::logic_error("png_claiming: " + std::to_string(out.size()) + " bytes");
  return out;
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string out = "\xff\xd8";
  jpeg_segment(out, 0xe0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  jpeg_segment(out, 0xfe, std::string(60, 'c'));
  jpeg_segment(out, 0xdb, std::string(1, '\0') + std::string(64, '\x01'));  // one table of ones
  std::string frame = "\x08";
  // A JPEG frame header gives the sample precision first, then the height before the width.
  put_be16(frame, height);
  put_be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);  // one component, 1×1 sampling, table 0
  jpeg_segment(out, 0xc0, frame);
  // A DC and an AC table of one code each.
  jpeg_segment(out, 0xc4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  jpeg_segment(out, 0xc4, std::string("\x10\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  jpeg_segment(out, 0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  // The segments so far total 220 bytes (SOI 2, APP0 18, comment 64, DQT 69, SOF0 13, two DHT of
  // 22 each, SOS 10). Three zero bytes of scan data therefore bring the file to 225 once the
  // two-byte end marker is added.
  out += std::string(225 - 2 - out.size(), '\0');
  out += "\xff\xd9";
  if (out.size() != 225) throw std::logic_error("jpeg_claiming: " + std::to_string(out.size()) + " bytes");
  return out;
}

std::string bmp_claiming(std::int32_t width, std::int32_t height) {
  std::string out = "BM";
  // The file size: a 14-byte file header, a 40-byte info header and one 4-byte pixel, 58 bytes in
  // all.
  put_le32(out, 14 + 40 + 4);
  put_le32(out, 0);
  // Pixel data starts right after the two headers, at byte 54.
  put_le32(out, 14 + 40);
  put_le32(out, 40);
  // The signed width and height are written as their two's-complement bits, so a negative height
  // keeps its sign.
  put_le32(out, static_cast<std::uint32_t>(width));
  put_le32(out, static_cast<std::uint32_t>(height));
  out += std::string("\x01\x00\x20\x00", 4);  // one plane, 32 bits a pixel
  out += std::string(24, '\0');              // no compression; sizes and palette unset
  // The single 32-bit pixel.
  out += std::string("\x00\x00\xff\xff", 4);
  return out;
}

namespace {

// What ffmpeg makes of `input` (a lavfi source) with `options`, into a file of
// extension `ext`; cached per process.
std::string ffmpeg_made(const std::string& input, const std::string& options, const std::string& ext) {
  // State shared by every caller: the lock serialises lookups, inserts and ffmpeg runs, and the
  // directory lives until the process ends.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  static TempDir dir;
  std::lock_guard lock(mutex);
  // The key is the whole set of arguments, so identical requests share one result and any
  // difference in options makes a new file.
  const std::string key = input + " " + options + " " + ext;
  if (const auto it = made.find(key); it != made.end()) return it->second;
  // Files are named by the cache size at that moment, which only grows under the lock, so names do
  // not repeat: 0.png, then 1.webp, and so on.
  const auto out = dir / (std::to_string(made.size()) + "." + ext);
  run_command("ffmpeg -nostdin -v error -y -f lavfi -i " + input + " " + options + " '" + out.string() + "'");
  // Returns a copy of the cached bytes, so callers may change theirs freely.
  return made.emplace(key, read_file(out)).first->second;
}

// The `WxH` size form that ffmpeg's lavfi sources take, e.g. 640x480.
std::string sides(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace

std::string make_picture(const std::string& format, int width, int height, const std::string& extra) {
  // A one-second solid-colour source, of which only the first frame is kept.
  return ffmpeg_made("color=c=0x3060a0:s=" + sides(width, height) + ":d=1", "-frames:v 1 " + extra, format);
}

std::string make_animation(const std::string& format, int width, int height, int frames) {
  // At 10 frames a second, `frames / 10 + 1` seconds always holds enough frames: 25 frames asks
  // for 3 seconds, which is 30 frames, and `-frames:v` keeps the first 25.
  const std::string input = "testsrc=s=" + sides(width, height) + ":r=10:d=" + std::to_string(frames / 10 + 1);
  const std::string count = "-frames:v " + std::to_string(frames) + " ";
  // APNG is written to a .png file by forcing the muxer; `-plays 0` here and `-loop 0` for WebP
  // make the animations repeat without end.
  if (format == "apng") return ffmpeg_made(input, count + "-f apng -plays 0", "png");
  if (format == "webp") return ffmpeg_made(input, count + "-c:v libwebp_anim -loop 0", "webp");
  if (format == "avif") return ffmpeg_made(input, count + "-c:v libaom-av1 -cpu-used 8", "avif");
  // For other formats, the extension chooses the muxer and the encoder.
  return ffmpeg_made(input, count, format);
}

std::string make_avif(int width, int height) {
  return make_picture("avif", width, height, "-c:v libaom-av1 -still-picture 1 -cpu-used 8");
}

std::string gif_animation_claiming(std::uint16_t width, std::uint16_t height, int frames) {
  std::string out = "GIF89a";
  put_le16(out, width);
  put_le16(out, height);
  out += std::string("\x80\x00\x00", 3);         // a global table of two colours
  out += std::string("\x00\x00\x00\xff\xff\xff", 6);
  out += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop for ever
  for (int i = 0; i < frames; ++i) {
    out += std::string("\x21\xf9\x04\x04\x01\x00\x00\x00", 8);  // kept in place, 10 ms
    out += ",";
    // Each 1×1 frame moves one pixel along the diagonal, wrapping at the screen's edges.
    put_le16(out, static_cast<std::uint32_t>(i) % width);
    put_le16(out, static_cast<std::uint32_t>(i) % height);
    put_le16(out, 1);
    put_le16(out, 1);
    // No local table; LZW codes of two bits: clear, colour 0, end.
    out += std::string("\x00\x02\x02\x44\x01\x00", 6);
  }
  // The size is 38 bytes of header, colour table and loop block, plus 23 bytes per frame and a
  // one-byte trailer; 100 frames give 2339 bytes.
  return out + ";";
}

std::string gif_with_xmp(const std::string& gif, std::size_t bytes) {
  std::string packet =
      "<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n <rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      "  <rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'"
      " xmlns:stEvt='http://ns.adobe.com/xap/1.0/sType/ResourceEvent#'>\n   <xmpMM:History>\n    <rdf:Seq>\n";
  // History entries are added until the packet is within 4096 bytes of `bytes`; each entry carries
  // its own instance number, counting up from 100000.
  for (int i = 0; packet.size() + 4096 < bytes; ++i) {
    packet += "     <rdf:li stEvt:action='saved' stEvt:instanceID='xmp.iid:" + std::to_string(100000 + i) +
              "' stEvt:when='2021-03-0" + std::to_string(1 + i % 9) + "T10:2" + std::to_string(i % 10) +
              ":00+01:00' stEvt:softwareAgent='An Editor 22.1 (Windows)' stEvt:changed='/'/>\n";
  }
  packet += "    </rdf:Seq>\n   </xmpMM:History>\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
  while (packet.size() + 20 < bytes) packet += std::string(99, ' ') + "\n";  // the packet's padding
  packet += "<?xpacket end='w'?>";
  // The extension introducer, the application label and block size 11 come first, then the 11-byte
  // identifier and authentication code, then the packet with no sub-block framing.
  std::string block = "\x21\xff\x0bXMP DataXMP" + packet;
  block += '\x01';
  // Counting from the first of the 256 descending bytes, byte j holds 255 − j, so a length read
  // there skips exactly to index 256, the final zero, which ends the sub-blocks. For example, 0x10
  // at index 239 skips indices 240 to 255. The leading 0x01 skips index 0 and lands on the value
  // 254 at index 1, which then resolves the same way.
  for (int i = 0xff; i >= 0; --i) block += static_cast<char>(i);
  block += '\0';
  // After the header and the global colour table, before anything else.
  const auto flags = static_cast<unsigned char>(gif.at(10));
  // Byte 10 holds the screen descriptor's flags. When the top bit marks a global table, that table
  // takes 3 × 2^(N+1) bytes for size field N, so flags 0x80 give 6 bytes and an insertion point of
  // 19.
  const std::size_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);
  return gif.substr(0, at) + block + gif.substr(at);
}

}  // namespace sonavel::testing
