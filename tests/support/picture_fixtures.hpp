#pragma once
// Pictures whose header declares a size their bytes do not hold: a few bytes on disk
// that a decoder would turn into gigabytes of pixels. Built byte by byte, with valid
// chunk checksums where the format has them, so a decoder would take them.
#include <cstdint>
#include <string>

namespace sonavel::testing {

// A PNG of 99 bytes whose IHDR says `width` × `height` (8-bit grey), its IDAT one
// row of zeros of a picture 20000 wide, then IEND.
std::string png_claiming(std::uint32_t width, std::uint32_t height);
// A baseline JPEG of exactly 225 bytes (JFIF, a comment, tables, a frame header of
// `width` × `height`, a scan, the end).
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height);
// A BMP (info header of 40 bytes, 32 bits a pixel, one pixel of data); a negative
// height is a top-down picture.
std::string bmp_claiming(std::int32_t width, std::int32_t height);

// A real picture of `width` × `height` pixels of one colour, made by ffmpeg in
// `format` ("png", "jpg", "bmp", "gif", "tiff", "webp"); `extra` are further output
// options. Cached per process.
std::string make_picture(const std::string& format, int width, int height, const std::string& extra = "");
// A real animation of `frames` frames of `width` × `height` (a moving test pattern),
// made by ffmpeg in `format` ("gif", "apng", "webp", "avif"). Cached per process.
std::string make_animation(const std::string& format, int width, int height, int frames);
// A still AVIF of `width` × `height`, made by ffmpeg's AV1 encoder. Cached per process.
std::string make_avif(int width, int height);

// A GIF89a of a few KB whose screen is `width` × `height` and which holds `frames`
// frames of one pixel each (a graphic control extension and a 1×1 image each) and a
// looping extension: a decoder builds a bitmap of the whole screen for every frame.
std::string gif_animation_claiming(std::uint16_t width, std::uint16_t height, int frames);
// `gif` with an XMP packet of about `bytes` bytes in an application extension before
// its first frame, written as XMP writers do: the packet raw (its bytes read as
// sub-block lengths by a GIF reader) and the 258-byte trailer that leads any such
// reading back to the block's end.
std::string gif_with_xmp(const std::string& gif, std::size_t bytes);

}  // namespace sonavel::testing
