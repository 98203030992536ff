#pragma once
// The size a picture declares in its header, read without decoding it.
//
// A picture costs its decoder width × height × 4 bytes a frame, whatever its size on
// disk: a PNG of one colour packs 20000×20000 pixels into a hundred bytes, and a GIF
// of a few KB can hold hundreds of frames on an 8000×8000 screen, each of which the web
// view decodes into a bitmap of the whole screen. So a picture is judged by the size
// and the frames its blocks declare before anything is given it to show. Only the
// blocks are walked, never the image data decoded, and the walk looks at no more than
// kMaxPictureWalk bytes, read a window at a time. A picture whose size cannot be told
// that way (an unknown format, a header cut short or out of shape, blocks that do not
// lead to a frame within the bound) has no size here, and is taken for no picture.
//
// Formats: PNG (IHDR; an animated PNG's frame count from acTL), JPEG (the first SOFn,
// markers walked by their lengths), GIF (the logical screen and the first frame, which
// decoders let grow the screen; the frames counted over the whole file), BMP (core and
// info headers; a negative height is a top-down picture), WebP (VP8, VP8L, VP8X; an
// animation's ANMF frames counted), AVIF (the largest `ispe` of the items; a sequence's
// tracks by `tkhd` and their sample counts) and TIFF (the first IFD's width and
// length). Judged by content, not by name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The bitmaps of width × height a decoder builds: 1 for a still picture. An
  // animation's frames are counted up to the first that takes the whole past
  // kMaxPicturePixels, since more cannot change the judgement.
  std::uint32_t frames = 1;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
  bool operator==(const PictureSize&) const = default;
};

// Most pixels a picture shown as a cover may declare, all its frames together. Real
// artwork stays below it (a 7200×7200 sleeve scanned at 600 dpi is 52 megapixels, a
// 20-frame 500×500 animation 5); decoded at four bytes a pixel it is 256 MB.
inline constexpr std::uint64_t kMaxPicturePixels = 64'000'000;
// What a frame counts as at least, however few its pixels: its decoder's bookkeeping
// (a kilobyte at four bytes a pixel). So a picture holds at most 250,000 frames.
inline constexpr std::uint64_t kMinFramePixels = 256;

// Most bytes of a picture the walk looks at: as many as the largest picture the page
// is given (kMaxPictureBytes), so a real one is walked whole. A walk that would go
// further tells no size.
inline constexpr std::uint64_t kMaxPictureWalk = 32 * 1024 * 1024;

// The size declared by the picture whose bytes (all of them, or at least its header)
// are `bytes`, or nullopt when it cannot be told.
std::optional<PictureSize> picture_size(std::string_view bytes);

// The same for a picture file of `size` bytes open on `fd`, read with pread (the
// file's offset is left alone); a read that fails counts as the file's end.
std::optional<PictureSize> picture_file_size(int fd, std::uint64_t size);

// The one rule by which a picture is shown or not, wherever one is judged: whether it
// declares a size of at least one pixel each way and at most kMaxPicturePixels over
// all its frames, each counted as kMinFramePixels at least.
bool is_showable(const std::optional<PictureSize>& size);

}  // namespace shell
