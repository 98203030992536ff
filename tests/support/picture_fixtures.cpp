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
void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

void png_chunk(std::string& out, std::string_view type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + data;
  out += body;
  put_be32(out, crc32(body));
}

void jpeg_segment(std::string& out, unsigned char marker, const std::string& data) {
  out.push_back('\xff');
  out.push_back(static_cast<char>(marker));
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
  png_chunk(out, "IHDR", ihdr);
  // One whole row of a 20000-pixel-wide picture (a filter byte and 20000 zeros),
  // deflated: a decoder that gets it sets up the whole picture's pixels.
  static constexpr unsigned char kRow[] = {0x78, 0xda, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2, 0xa0,
                                           0xf5, 0x4f, 0x6d, 0x0d, 0x0f, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0xb8, 0x30, 0x4e, 0x21, 0x00, 0x01};
  png_chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(kRow), sizeof kRow));
  png_chunk(out, "IEND", "");
  if (out.size() != 99) throw std::logic_error("png_claiming: " + std::to_string(out.size()) + " bytes");
  return out;
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string out = "\xff\xd8";
  jpeg_segment(out, 0xe0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  jpeg_segment(out, 0xfe, std::string(60, 'c'));
  jpeg_segment(out, 0xdb, std::string(1, '\0') + std::string(64, '\x01'));  // one table of ones
  std::string frame = "\x08";
  put_be16(frame, height);
  put_be16(frame, width);
  frame += std::string("\x01\x01\x11\x00", 4);  // one component, 1×1 sampling, table 0
  jpeg_segment(out, 0xc0, frame);
  // A DC and an AC table of one code each.
  jpeg_segment(out, 0xc4, std::string("\x00\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  jpeg_segment(out, 0xc4, std::string("\x10\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  jpeg_segment(out, 0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  out += std::string(225 - 2 - out.size(), '\0');
  out += "\xff\xd9";
  if (out.size() != 225) throw std::logic_error("jpeg_claiming: " + std::to_string(out.size()) + " bytes");
  return out;
}

std::string bmp_claiming(std::int32_t width, std::int32_t height) {
  std::string out = "BM";
  put_le32(out, 14 + 40 + 4);
  put_le32(out, 0);
  put_le32(out, 14 + 40);
  put_le32(out, 40);
  put_le32(out, static_cast<std::uint32_t>(width));
  put_le32(out, static_cast<std::uint32_t>(height));
  out += std::string("\x01\x00\x20\x00", 4);  // one plane, 32 bits a pixel
  out += std::string(24, '\0');              // no compression; sizes and palette unset
  out += std::string("\x00\x00\xff\xff", 4);
  return out;
}

std::string make_picture(const std::string& format, int width, int height, const std::string& extra) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  static TempDir dir;
  std::lock_guard lock(mutex);
  const std::string key = format + " " + std::to_string(width) + "x" + std::to_string(height) + " " + extra;
  if (const auto it = made.find(key); it != made.end()) return it->second;
  const auto out = dir / (std::to_string(made.size()) + "." + format);
  run_command("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x3060a0:s=" + std::to_string(width) + "x" +
              std::to_string(height) + ":d=1 -frames:v 1 " + extra + " '" + out.string() + "'");
  return made.emplace(key, read_file(out)).first->second;
}

}  // namespace sonavel::testing
