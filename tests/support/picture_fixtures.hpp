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

}  // namespace sonavel::testing
