#include "shell/picture_header.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using sonavel::testing::bmp_claiming;
using sonavel::testing::gif_animation_claiming;
using sonavel::testing::gif_with_xmp;
using sonavel::testing::jpeg_claiming;
using sonavel::testing::make_animation;
using sonavel::testing::make_avif;
using sonavel::testing::make_picture;
using sonavel::testing::png_claiming;

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v); }

std::string gif(std::uint32_t screen_w, std::uint32_t screen_h, const std::string& blocks) {
  return "GIF89a" + le16(screen_w) + le16(screen_h) + std::string("\x80\x00\x00", 3) + std::string(6, '\0') + blocks;
}
std::string gif_frame(std::uint32_t left, std::uint32_t top, std::uint32_t w, std::uint32_t h) {
  return "," + le16(left) + le16(top) + le16(w) + le16(h) + std::string("\x00\x02\x02\x44\x01\x00;", 7);
}
std::string webp(const std::string& chunk, const std::string& data) {
  return "RIFF" + le32(static_cast<std::uint32_t>(12 + data.size())) + "WEBP" + chunk + le32(static_cast<std::uint32_t>(data.size())) + data;
}
std::string tiff_le(std::uint16_t type, std::uint32_t w, std::uint32_t h) {
  const auto value = [type](std::uint32_t v) { return type == 3 ? le16(v) + le16(0) : le32(v); };
  return std::string("II*\0", 4) + le32(8) + le16(3) +                        //
         le16(254) + le16(4) + le32(1) + le32(0) +                            // NewSubfileType
         le16(256) + le16(type) + le32(1) + value(w) +                        //
         le16(257) + le16(type) + le32(1) + value(h) + le32(0);
}
std::string tiff_be(std::uint32_t w, std::uint32_t h) {
  return std::string("MM\0*", 4) + be32(8) + be16(2) +  //
         be16(256) + be16(3) + be32(1) + be16(w) + be16(0) + be16(257) + be16(4) + be32(1) + be32(h) + be32(0);
}
// `png` with an acTL chunk declaring `frames` put right after its IHDR.
std::string png_animated(const std::string& png, std::uint32_t frames) {
  return png.substr(0, 33) + be32(8) + "acTL" + be32(frames) + be32(0) + be32(0) + png.substr(33);
}
// An animated WebP: a VP8X canvas of w × h flagged as an animation, then `frames` ANMF
// chunks (with an odd length, padded) after its ANIM chunk.
std::string webp_animation(std::uint32_t w, std::uint32_t h, int frames) {
  std::string chunks = "VP8X" + le32(10) + "\x02" + std::string(3, '\0') + le24(w - 1) + le24(h - 1) + "ANIM" + le32(6) +
                       std::string(6, '\0');
  for (int i = 0; i < frames; ++i) chunks += "ANMF" + le32(17) + std::string(17, '\0') + '\0';
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}
// ISO base media boxes: a box of `type` holding `body`; a full box has version 0.
std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}
std::string full_box(const std::string& type, const std::string& body) { return box(type, be32(0) + body); }
std::string ftyp(const std::string& brands) { return box("ftyp", brands.substr(0, 4) + be32(0) + brands); }
std::string ispe(std::uint32_t w, std::uint32_t h) { return full_box("ispe", be32(w) + be32(h)); }
// An AVIF header: `brands`, one item per `ispe` property, then `rest` (tracks, data).
std::string avif(const std::string& brands, const std::string& properties, const std::string& rest = "") {
  return ftyp(brands) + full_box("meta", full_box("hdlr", be32(0) + "pict" + std::string(13, '\0')) +
                                             box("iprp", box("ipco", properties))) +
         rest;
}
// A sequence's track of w × h (tkhd, version 0) with `samples` frames (stsz), or
// with no sample table when `samples` is negative.
std::string avis_track(std::uint32_t w, std::uint32_t h, int samples) {
  const std::string tkhd = full_box("tkhd", std::string(20 + 8 + 8 + 36, '\0') + be32(w << 16) + be32(h << 16));
  const std::string stbl = samples < 0 ? "" : box("stbl", full_box("stsz", be32(0) + be32(static_cast<std::uint32_t>(samples))));
  return box("trak", tkhd + box("mdia", box("minf", stbl)));
}

// `n` application segments of `each` bytes before a frame header of w × h.
std::string jpeg_after_segments(int n, std::size_t each, std::uint16_t w, std::uint16_t h) {
  std::string out = "\xff\xd8";
  for (int i = 0; i < n; ++i) out += "\xff\xe1" + be16(static_cast<std::uint32_t>(each + 2)) + std::string(each, 'e');
  return out + "\xff\xc0" + be16(11) + "\x08" + be16(h) + be16(w) + std::string("\x01\x01\x11\x00", 4) + "\xff\xd9";
}

struct Case {
  std::string name;
  std::string bytes;
  std::optional<PictureSize> size;
  bool showable;
};

std::vector<Case> cases() {
  const std::string frame = gif_frame(0, 0, 20, 10);
  std::string fills = jpeg_claiming(640, 480);
  fills.insert(2, "\xff\xff\xff\xd0\xff\x01");  // fill bytes, a restart and a TEM marker: no lengths
  std::string junk = jpeg_claiming(640, 480);
  junk.insert(junk.find("\xff\xdb"), std::string("\0\x01\xff\x00", 4));  // stray bytes and a stuffed FF
  std::string dnl = jpeg_claiming(640, 0);
  std::string sos_first = "\xff\xd8\xff\xda" + be16(8) + std::string(6, '\0') + jpeg_claiming(640, 480).substr(2);
  std::string long_segment = jpeg_claiming(640, 480);
  long_segment[4] = '\x7f';  // the JFIF segment runs past the end
  std::string progressive = jpeg_claiming(640, 480);
  progressive[progressive.find("\xff\xc0") + 1] = '\xc2';
  std::string png_big_side = png_claiming(0x80000000u, 1);
  return {
      // Real pictures, as ffmpeg writes them (sides told apart: width and height not swapped).
      {"png", make_picture("png", 302, 186), PictureSize{302, 186}, true},
      {"jpg", make_picture("jpg", 302, 186), PictureSize{302, 186}, true},
      {"bmp", make_picture("bmp", 302, 186), PictureSize{302, 186}, true},
      {"gif", make_picture("gif", 302, 186), PictureSize{302, 186}, true},
      {"tiff", make_picture("tiff", 302, 186), PictureSize{302, 186}, true},
      {"webp lossy", make_picture("webp", 302, 186), PictureSize{302, 186}, true},
      {"webp lossless", make_picture("webp", 302, 186, "-lossless 1"), PictureSize{302, 186}, true},
      {"progressive jpeg", progressive, PictureSize{640, 480}, true},
      {"webp vp8x", webp("VP8X", std::string(4, '\0') + le24(639) + le24(479)), PictureSize{640, 480}, true},
      // A few bytes declaring gigapixels.
      {"99-byte png", png_claiming(20000, 20000), PictureSize{20000, 20000}, false},
      {"225-byte jpeg", jpeg_claiming(20000, 20000), PictureSize{20000, 20000}, false},
      {"bmp one column", bmp_claiming(1, 0x7fffffff), PictureSize{1, 0x7fffffff}, false},
      {"bmp one row", bmp_claiming(0x7fffffff, 1), PictureSize{0x7fffffff, 1}, false},
      {"bmp top-down one column", bmp_claiming(1, INT32_MIN), PictureSize{1, 0x80000000u}, false},
      {"bmp top-down", bmp_claiming(300, -200), PictureSize{300, 200}, true},
      {"bmp core header", "BM" + std::string(12, '\0') + le32(12) + le16(640) + le16(480) + le32(0x00180001),
       PictureSize{640, 480}, true},
      {"gif frame larger than screen", gif(1, 1, gif_frame(0, 0, 20000, 20000)), PictureSize{20000, 20000}, false},
      {"gif frame far off screen", gif(10, 10, gif_frame(65535, 65535, 65535, 65535)), PictureSize{131070, 131070}, false},
      {"gif after extensions", gif(20, 10, std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8) + "\x21\xfe\x03" + "abc" + "\x02xy" + '\0' + frame),
       PictureSize{20, 10}, true},
      {"webp vp8x canvas", webp("VP8X", std::string(4, '\0') + le24(0xffffff) + le24(0xffffff)), PictureSize{1 << 24, 1 << 24}, false},
      {"webp vp8l", webp("VP8L", "\x2f" + le32(16383 | 16383 << 14)), PictureSize{16384, 16384}, false},
      {"tiff long", tiff_le(4, 100000, 100000), PictureSize{100000, 100000}, false},
      {"tiff short", tiff_le(3, 640, 480), PictureSize{640, 480}, true},
      {"tiff big-endian", tiff_be(640, 480), PictureSize{640, 480}, true},
      // Animations: every frame is a bitmap of the whole picture, so pixels × frames is
      // what is judged. Real ones, and a few bytes declaring many large frames (a 4.6 KB
      // GIF of 200 one-pixel frames on an 8000 × 8000 screen; its walk stops counting
      // at the second frame, past the bound already).
      {"real 20-frame gif", make_animation("gif", 500, 500, 20), PictureSize{500, 500, 20}, true},
      {"real animated png", make_animation("apng", 320, 240, 5), PictureSize{320, 240, 5}, true},
      {"real animated webp", make_animation("webp", 320, 240, 5), PictureSize{320, 240, 5}, true},
      {"real avif sequence", make_animation("avif", 320, 240, 5), PictureSize{320, 240, 5}, true},
      {"4.6 KB gif of 200 frames of 8000 x 8000", gif_animation_claiming(8000, 8000, 200), PictureSize{8000, 8000, 2}, false},
      {"gif of one frame of 8000 x 8000", gif_animation_claiming(8000, 8000, 1), PictureSize{8000, 8000, 1}, true},
      {"gif of 64 frames of 1000 x 1000", gif_animation_claiming(1000, 1000, 64), PictureSize{1000, 1000, 64}, true},
      {"gif of 65 frames of 1000 x 1000", gif_animation_claiming(1000, 1000, 65), PictureSize{1000, 1000, 65}, false},
      // Each frame costs its bookkeeping, counted as 256 pixels at least.
      {"gif of 250,000 frames of 8 x 8", gif_animation_claiming(8, 8, 250000), PictureSize{8, 8, 250000}, true},
      {"gif of 250,001 frames of 8 x 8", gif_animation_claiming(8, 8, 250001), PictureSize{8, 8, 250001}, false},
      {"png declaring 1000 frames", png_animated(png_claiming(8000, 8000), 1000), PictureSize{8000, 8000, 1000}, false},
      {"png declaring 0 frames", png_animated(png_claiming(80, 80), 0), PictureSize{80, 80}, true},
      {"webp of 2 frames of 8000 x 8000", webp_animation(8000, 8000, 2), PictureSize{8000, 8000, 2}, false},
      {"webp of 64 frames of 1000 x 1000", webp_animation(1000, 1000, 64), PictureSize{1000, 1000, 64}, true},
      {"avis of 200 frames of 8000 x 8000", avif("avisavifmsf1", ispe(600, 600), box("moov", avis_track(8000, 8000, 200))),
       PictureSize{8000, 8000, 200}, false},
      {"avis track without sample table", avif("avis", ispe(600, 600), box("moov", avis_track(320, 240, -1))), std::nullopt, false},
      // A GIF's blocks are walked by their bytes however many they are: 86 KB of XMP
      // (its text read as sub-block lengths, a thousand and more hops) before the
      // first frame; an extension of one-byte blocks past the walk's bound tells no
      // size.
      {"gif with 86 KB of xmp", gif_with_xmp(make_picture("gif", 600, 600), 86 * 1024), PictureSize{600, 600}, true},
      {"gif frame of no size takes the screen's", gif(20, 10, gif_frame(0, 0, 0, 0)), PictureSize{20, 10}, true},
      {"gif extension past the walk bound",
       gif(20, 10, "\x21\xfe" + std::string(kMaxPictureWalk + 2, '\x01') + '\0' + frame), std::nullopt, false},
      // AVIF, by its items' ispe (the largest stands for all).
      {"avif", make_avif(600, 600), PictureSize{600, 600}, true},
      {"avif claiming 20000 x 20000", avif("avifmif1miaf", ispe(20000, 20000)), PictureSize{20000, 20000}, false},
      {"avif grid and tiles", avif("mif1avif", ispe(512, 512) + ispe(6000, 4000)), PictureSize{6000, 4000}, true},
      {"avif without ispe", avif("avif", ""), std::nullopt, false},
      {"heic", avif("heicmif1", ispe(600, 600)), std::nullopt, false},
      // At the bound and just over it.
      {"8000 x 8000", png_claiming(8000, 8000), PictureSize{8000, 8000}, true},
      {"8000 x 8001", png_claiming(8000, 8001), PictureSize{8000, 8001}, false},
      {"jpeg after 30 large segments", jpeg_after_segments(30, 60000, 7200, 7200), PictureSize{7200, 7200}, true},
      {"jpeg with fill bytes and markers without length", fills, PictureSize{640, 480}, true},
      {"jpeg with stray bytes between segments", junk, PictureSize{640, 480}, true},
      {"jpeg frame after 2000 segments", jpeg_after_segments(2000, 1, 640, 480), PictureSize{640, 480}, true},
      // No size the header tells.
      {"png side over 2^31", png_big_side, std::nullopt, false},
      {"png cut short", png_claiming(640, 480).substr(0, 23), std::nullopt, false},
      {"jpeg height given later", dnl, std::nullopt, false},
      {"jpeg scan before frame", sos_first, std::nullopt, false},
      {"jpeg segment past the end", long_segment, std::nullopt, false},
      {"jpeg without frame", "\xff\xd8\xff\xd9" + std::string(20, '\0'), std::nullopt, false},
      {"gif without frame", gif(20, 10, ";"), std::nullopt, false},
      {"gif endless extension", gif(20, 10, "\x21\xfe" + std::string(300000, '\x01')), std::nullopt, false},
      {"bmp negative width", bmp_claiming(-5, 5), std::nullopt, false},
      {"bmp no rows", bmp_claiming(5, 0), std::nullopt, false},
      {"tiff ifd past the end", std::string("II*\0", 4) + le32(1u << 30) + std::string(8, '\0'), std::nullopt, false},
      {"tiff without width", std::string("II*\0", 4) + le32(8) + le16(1) + le16(257) + le16(3) + le32(1) + le32(5), std::nullopt, false},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='20000' height='20000'/>", std::nullopt, false},
      {"icon", std::string("\0\0\1\0\1\0", 6) + std::string(40, '\0'), std::nullopt, false},
      {"text", "x", std::nullopt, false},
      {"empty", "", std::nullopt, false},
  };
}

TEST(PictureHeader, DeclaredSizeOfEachFormatFromMemoryAndFile) {
  sonavel::testing::TempDir dir;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture_size(c.bytes), c.size);
    EXPECT_EQ(is_showable(picture_size(c.bytes)), c.showable);
    const auto file = dir.write("picture", c.bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(picture_file_size(fd, c.bytes.size()), c.size);
    ::close(fd);
  }
}

TEST(PictureHeader, AFileIsReadOnlyAroundItsHeader) {
  // A frame header 6 MB in, behind segments that are skipped unread; a file shorter
  // than it was said to be ends where it ends.
  sonavel::testing::TempDir dir;
  const std::string jpeg = jpeg_after_segments(100, 60000, 640, 480);
  const auto file = dir.write("scan.jpg", jpeg);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(picture_file_size(fd, jpeg.size()), (PictureSize{640, 480}));
  fs::resize_file(file, 1000);
  EXPECT_EQ(picture_file_size(fd, jpeg.size()), std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace shell
