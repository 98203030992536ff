#pragma once
// The size a picture declares in its header, read without decoding it.
//
// A picture costs its decoder width × height × 4 bytes, whatever its size on disk: a
// PNG of one colour packs 20000×20000 pixels into a hundred bytes, and a web view
// handed it builds a 1.6 GB bitmap. So a picture is judged by the size its header
// declares before anything is given it to show. Only the header is read: a bounded
// number of small reads, never the image data. A picture whose size cannot be told
// that way (an unknown format, a header cut short or out of shape, markers that do not
// lead to a frame within the bound) has no size here, and is taken for no picture.
//
// Formats: PNG (IHDR), JPEG (the first SOFn, markers walked by their lengths), GIF
// (the logical screen and the first frame, which decoders let grow the screen), BMP
// (core and info headers; a negative height is a top-down picture), WebP (VP8, VP8L,
// VP8X) and TIFF (the first IFD's width and length). Judged by content, not by name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  bool operator==(const PictureSize&) const = default;
};

// Most pixels a picture shown as a cover may declare. Real artwork stays below it (a
// 7200×7200 sleeve scanned at 600 dpi is 52 megapixels); decoded at four bytes a
// pixel it is 256 MB.
inline constexpr std::uint64_t kMaxPicturePixels = 64'000'000;

// The size declared by the picture whose bytes (all of them, or at least its header)
// are `bytes`, or nullopt when it cannot be told.
std::optional<PictureSize> picture_size(std::string_view bytes);

// The same for a picture file of `size` bytes open on `fd`, read with pread (the
// file's offset is left alone); a read that fails counts as the file's end.
std::optional<PictureSize> picture_file_size(int fd, std::uint64_t size);

// Whether a picture declares a size of at least one pixel each way and at most
// kMaxPicturePixels.
bool is_showable(const std::optional<PictureSize>& size);

}  // namespace shell
