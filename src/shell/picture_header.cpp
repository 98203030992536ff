#include "shell/picture_header.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace shell {

namespace {

// The picture's bytes, looked at through a window: all of them for a picture in
// memory, kWindow at a time for a file. Offsets past the picture's end, or past
// kMaxPictureWalk into it, hold nothing; a walk that met the bound says so, and tells
// no size.
class Source {
 public:
  static constexpr std::size_t kWindow = 64 * 1024;

  explicit Source(std::string_view bytes)
      : size_(std::min<std::uint64_t>(bytes.size(), kMaxPictureWalk)),
        whole_(bytes.size()),
        window_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
        length_(size_) {}
  Source(int fd, std::uint64_t size)
      : size_(std::min(size, kMaxPictureWalk)), whole_(size), fd_(fd), buffer_(std::min<std::uint64_t>(size_, kWindow)) {}

  // The `N` bytes at `offset`, or nothing past the end or the bound.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> get(std::uint64_t offset) {
    static_assert(N <= 64);
    if (!reach(offset, N)) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), window_ + (offset - start_), N);
    return out;
  }
  std::optional<std::uint8_t> byte(std::uint64_t offset) {
    if (offset - start_ < length_) return window_[offset - start_];  // the walk's common case
    if (!reach(offset, 1)) return std::nullopt;
    return window_[offset - start_];
  }
  // Where the bytes that may be walked end.
  std::uint64_t end() const { return size_; }
  // Whether a look went past the bound into bytes the picture has.
  bool met_bound() const { return met_bound_; }

 private:
  bool reach(std::uint64_t offset, std::size_t n) {
    if (offset > size_ || n > size_ - offset) {
      if (offset < whole_ && n <= whole_ - offset) met_bound_ = true;
      return false;
    }
    if (offset >= start_ && offset - start_ + n <= length_) return true;
    if (fd_ < 0) return false;
    // A file: the window moves to `offset`; a read that fails ends the file there.
    start_ = offset;
    length_ = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - offset));
    while (length_ < want) {
      const ssize_t got = ::pread(fd_, buffer_.data() + length_, want - length_, static_cast<off_t>(start_ + length_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      length_ += static_cast<std::size_t>(got);
    }
    window_ = buffer_.data();
    return n <= length_;
  }

  std::uint64_t size_;   // the bytes that may be walked
  std::uint64_t whole_;  // the picture's bytes
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  const std::uint8_t* window_ = nullptr;
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
  bool met_bound_ = false;
};

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t le24(const std::uint8_t* p) { return std::uint32_t{p[2]} << 16 | le16(p); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p + 2) << 16 | le16(p); }

bool starts_with(const std::uint8_t* p, std::string_view magic) {
  return std::memcmp(p, magic.data(), magic.size()) == 0;
}

std::optional<PictureSize> sized(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  return PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Whether `frames` bitmaps of `size` pass the bound already: an animation's walk stops
// counting there. A frame costs the decoder its bookkeeping besides its pixels, a few
// hundred bytes whatever its size (a GIF of a million 8×8 frames grew the web process
// by 566 MB), so each counts as kMinFramePixels at least.
bool past_bound(const PictureSize& size, std::uint64_t frames) {
  return frames > 0 && std::max(size.pixels(), kMinFramePixels) > kMaxPicturePixels / frames;
}

std::optional<PictureSize> png_size(Source& source) {
  // The IHDR chunk comes first, right after the signature.
  const auto h = source.get<24>(0);
  if (!h || be32(h->data() + 8) != 13 || !starts_with(h->data() + 12, "IHDR")) return std::nullopt;
  const std::uint32_t width = be32(h->data() + 16), height = be32(h->data() + 20);
  if (width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
  auto size = sized(width, height);
  if (!size) return std::nullopt;
  // An animated PNG declares its frames in an acTL chunk before the image data; each
  // is decoded onto the whole canvas. The chunks are walked by their lengths up to the
  // first IDAT (or wherever they end: what came before still stands).
  std::uint64_t pos = 8 + 25;
  while (const auto chunk = source.get<16>(pos)) {
    const std::uint32_t length = be32(chunk->data());
    if (length > 0x7fffffff || starts_with(chunk->data() + 4, "IDAT") || starts_with(chunk->data() + 4, "IEND")) break;
    if (starts_with(chunk->data() + 4, "acTL") && length >= 8) {
      size->frames = std::max({size->frames, be32(chunk->data() + 8), 1u});
    }
    pos += 12 + std::uint64_t{length};
  }
  return size;
}

bool is_jpeg_frame_marker(std::uint8_t marker) {
  // SOF0 to SOF15, but for DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<PictureSize> jpeg_size(Source& source) {
  // Segments after the start of image, each "FF <marker> <length>", the length
  // counting itself; the frame header (SOFn) holds the size and comes before the
  // first scan. Between segments, bytes that are no marker (a stray byte, a stuffed
  // "FF 00") are passed over, as decoders do, and so are fill bytes before a marker.
  std::uint64_t pos = 2;
  for (;;) {
    std::optional<std::uint8_t> marker;
    do {
      while ((marker = source.byte(pos)) && *marker != 0xFF) ++pos;
      while (marker && *marker == 0xFF) marker = source.byte(++pos);
      if (!marker) return std::nullopt;
      ++pos;
    } while (*marker == 0x00);
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;  // no length
    // A scan, the end of the image or a second start before any frame header.
    if (*marker == 0xD8 || *marker == 0xD9 || *marker == 0xDA) return std::nullopt;
    const auto length = source.get<2>(pos);
    if (!length || be16(length->data()) < 2) return std::nullopt;
    if (is_jpeg_frame_marker(*marker)) {
      // Length, precision, height, width. A height of 0 is given later (DNL), which
      // the header alone cannot tell.
      const auto frame = source.get<7>(pos);
      if (!frame || be16(frame->data()) < 8) return std::nullopt;
      return sized(be16(frame->data() + 5), be16(frame->data() + 3));
    }
    pos += be16(length->data());
  }
}

// The offset after the data sub-blocks that start at `pos` (each a length byte and
// that many bytes, up to an empty one), or nothing where they run past the end.
std::optional<std::uint64_t> after_sub_blocks(Source& source, std::uint64_t pos) {
  for (;;) {
    const auto length = source.byte(pos);
    if (!length) return std::nullopt;
    pos += 1 + *length;
    if (*length == 0) return pos;
  }
}

std::optional<PictureSize> gif_size(Source& source) {
  const auto h = source.get<13>(0);
  if (!h) return std::nullopt;
  const std::uint32_t screen_width = le16(h->data() + 6), screen_height = le16(h->data() + 8);
  const std::uint8_t flags = (*h)[10];
  std::uint64_t pos = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);  // global colour table
  // Every frame is decoded onto a bitmap of the whole screen, so all of them are
  // counted: the blocks are walked to the trailer or the end of the bytes, whichever
  // comes first (decoders show what a cut file holds, and take a byte that starts no
  // block for the end).
  std::optional<PictureSize> size;
  std::uint32_t frames = 0;
  for (;;) {
    const auto block = source.byte(pos);
    if (!block) break;
    if (*block == 0x21) {  // an extension: its label, then data blocks up to an empty one
      const auto next = after_sub_blocks(source, pos + 2);
      if (!next) break;
      pos = *next;
      continue;
    }
    if (*block != 0x2C) break;  // the trailer, or a stray byte
    const auto frame = source.get<9>(pos + 1);
    if (!frame) break;
    if (!size) {
      // The first frame: decoders grow the screen to hold it, and take a frame of no
      // width or height for one of the screen's.
      const std::uint32_t left = le16(frame->data()), top = le16(frame->data() + 2);
      const std::uint32_t width = le16(frame->data() + 4) ? le16(frame->data() + 4) : screen_width;
      const std::uint32_t height = le16(frame->data() + 6) ? le16(frame->data() + 6) : screen_height;
      size = sized(std::max({screen_width, width, left + width}), std::max({screen_height, height, top + height}));
      if (!size) return std::nullopt;
    }
    if (past_bound(*size, ++frames)) break;
    const std::uint8_t frame_flags = (*frame)[8];
    pos += 10 + ((frame_flags & 0x80) ? 3u << ((frame_flags & 7) + 1) : 0u);  // local colour table
    // The LZW code size, then the image data's blocks.
    const auto next = after_sub_blocks(source, pos + 1);
    if (!next) break;
    pos = *next;
  }
  if (!size) return std::nullopt;
  size->frames = frames;
  return size;
}

std::optional<PictureSize> bmp_size(Source& source) {
  const auto h = source.get<26>(0);
  if (!h) return std::nullopt;
  const std::uint32_t header = le32(h->data() + 14);
  if (header == 12) return sized(le16(h->data() + 18), le16(h->data() + 20));  // OS/2 core header
  if (header < 16) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(h->data() + 18));
  const auto height = static_cast<std::int32_t>(le32(h->data() + 22));  // below 0: top-down
  if (width <= 0) return std::nullopt;
  const std::int64_t rows = height < 0 ? -std::int64_t{height} : std::int64_t{height};
  return sized(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(rows));
}

std::optional<PictureSize> webp_size(Source& source) {
  // "RIFF", a length, "WEBP", then the first chunk: its name, its length, its data.
  const auto h = source.get<16>(0);
  if (!h) return std::nullopt;
  const std::uint8_t* chunk = h->data() + 12;
  if (starts_with(chunk, "VP8 ")) {  // lossy: a frame tag, a start code, 14-bit sides
    const auto data = source.get<10>(20);
    if (!data || (*data)[3] != 0x9d || (*data)[4] != 0x01 || (*data)[5] != 0x2a) return std::nullopt;
    return sized(le16(data->data() + 6) & 0x3fff, le16(data->data() + 8) & 0x3fff);
  }
  if (starts_with(chunk, "VP8L")) {  // lossless: a signature, then sides less one in 14 bits each
    const auto data = source.get<5>(20);
    if (!data || (*data)[0] != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(data->data() + 1);
    return sized((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  }
  if (starts_with(chunk, "VP8X")) {  // extended: flags, then the canvas's sides less one in 24 bits each
    const auto data = source.get<10>(20);
    if (!data) return std::nullopt;
    auto size = sized(le24(data->data() + 4) + 1, le24(data->data() + 7) + 1);
    if (!size || !((*data)[0] & 0x02)) return size;
    // An animation: each ANMF chunk is a frame decoded onto the whole canvas. The
    // chunks after VP8X are walked by their (even-padded) lengths.
    const auto vp8x_length = source.get<4>(16);
    if (!vp8x_length) return std::nullopt;
    std::uint32_t frames = 0;
    std::uint64_t pos = 12 + 8 + std::uint64_t{le32(vp8x_length->data())} + (le32(vp8x_length->data()) & 1);
    while (const auto next = source.get<8>(pos)) {
      const std::uint32_t length = le32(next->data() + 4);
      if (starts_with(next->data(), "ANMF") && past_bound(*size, ++frames)) break;
      pos += 8 + std::uint64_t{length} + (length & 1);
    }
    size->frames = std::max(frames, 1u);
    return size;
  }
  return std::nullopt;
}

// ISO base media boxes (AVIF): calls `visit(type, body, end)` for each box in
// [pos, end) with its body's offsets, as long as `visit` returns true. False where a
// box runs past `end` or is cut short.
template <class Visit>
bool each_box(Source& source, std::uint64_t pos, std::uint64_t end, Visit visit) {
  while (pos < end) {
    const auto h = source.get<16>(pos);
    const auto short_h = h ? std::nullopt : source.get<8>(pos);
    if (!h && !short_h) return false;
    const std::uint8_t* p = h ? h->data() : short_h->data();
    std::uint64_t size = be32(p), header = 8;
    if (size == 1) {  // a 64-bit size follows the type
      if (!h) return false;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {  // to the end
      size = end - pos;
    }
    if (size < header || size > end - pos) return false;
    if (!visit(std::string_view(reinterpret_cast<const char*>(p + 4), 4), pos + header, pos + size)) return false;
    pos += size;
  }
  return true;
}

std::optional<PictureSize> avif_size(Source& source) {
  // A file type box naming AVIF (a still picture) or AVIS (a sequence) among its
  // brands, as the decoder asks.
  const auto ftyp = source.get<8>(0);
  if (!ftyp || !starts_with(ftyp->data() + 4, "ftyp")) return std::nullopt;
  const std::uint64_t ftyp_size = be32(ftyp->data());
  if (ftyp_size < 16 || ftyp_size > 4096) return std::nullopt;
  bool avif = false;
  for (std::uint64_t at = 8; at + 4 <= ftyp_size; at += at == 8 ? 8 : 4) {  // the major brand, then the compatible ones
    const auto brand = source.get<4>(at);
    if (!brand) return std::nullopt;
    avif = avif || starts_with(brand->data(), "avif") || starts_with(brand->data(), "avis");
  }
  if (!avif) return std::nullopt;

  // Items (meta/iprp/ipco) declare their sides in `ispe` properties: the primary
  // picture, a grid's whole, its tiles, an alpha plane, a thumbnail; the largest of
  // them stands for all. A sequence's tracks (moov/trak) give their sides in `tkhd`
  // and their frames in the sample count of `stsz` or `stz2`; every sample is a frame
  // the decoder builds, so the frames of all tracks are counted.
  std::uint64_t width = 0, height = 0, frames = 0;
  bool broken = false;
  const auto within = [&](std::uint64_t body, std::uint64_t end, std::string_view want, auto inner) {
    if (!each_box(source, body, end, [&](std::string_view type, std::uint64_t b, std::uint64_t e) {
          if (type == want) inner(b, e);
          return !broken;
        }))
      broken = true;
  };
  const auto grow = [&](std::uint64_t w, std::uint64_t h) {
    width = std::max(width, w);
    height = std::max(height, h);
  };
  each_box(source, ftyp_size, source.end(), [&](std::string_view type, std::uint64_t body, std::uint64_t end) {
    if (type == "meta") {
      // A full box: version and flags, then its boxes.
      within(body + 4, end, "iprp", [&](std::uint64_t b, std::uint64_t e) {
        within(b, e, "ipco", [&](std::uint64_t b2, std::uint64_t e2) {
          within(b2, e2, "ispe", [&](std::uint64_t ispe, std::uint64_t ispe_end) {
            const auto sides = ispe_end - ispe >= 12 ? source.get<12>(ispe) : std::nullopt;
            if (!sides) return void(broken = true);
            grow(be32(sides->data() + 4), be32(sides->data() + 8));
          });
        });
      });
    } else if (type == "moov") {
      within(body, end, "trak", [&](std::uint64_t trak, std::uint64_t trak_end) {
        bool counted = false;
        within(trak, trak_end, "tkhd", [&](std::uint64_t b, std::uint64_t e) {
          // Version 1 has 64-bit times: the sides (16.16) are 76 or 88 bytes in.
          const auto version = source.byte(b);
          const std::uint64_t at = b + (version && *version == 1 ? 88 : 76);
          const auto sides = version && at + 8 <= e ? source.get<8>(at) : std::nullopt;
          if (!sides) return void(broken = true);
          grow(be32(sides->data()) >> 16, be32(sides->data() + 4) >> 16);
        });
        within(trak, trak_end, "mdia", [&](std::uint64_t b, std::uint64_t e) {
          within(b, e, "minf", [&](std::uint64_t b2, std::uint64_t e2) {
            within(b2, e2, "stbl", [&](std::uint64_t b3, std::uint64_t e3) {
              each_box(source, b3, e3, [&](std::string_view type, std::uint64_t s, std::uint64_t s_end) {
                if (type != "stsz" && type != "stz2") return true;
                const auto count = s_end - s >= 12 ? source.get<12>(s) : std::nullopt;
                if (!count) return !(broken = true);
                frames += be32(count->data() + 8);
                counted = true;
                return true;
              });
            });
          });
        });
        // A track whose frames are not told may hold any number.
        if (!counted) broken = true;
      });
    }
    return !broken;
  });
  // A box that runs past the end at the top (a file cut in its media data) ends the
  // walk there, as it does the decoder's look at the header.
  if (broken) return std::nullopt;
  auto size = sized(width, height);
  if (!size) return std::nullopt;
  size->frames = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 1, UINT32_MAX));
  return size;
}

std::optional<PictureSize> tiff_size(Source& source) {
  const auto h = source.get<8>(0);
  if (!h) return std::nullopt;
  const bool little = (*h)[0] == 'I';
  const auto u16 = [little](const std::uint8_t* p) { return little ? le16(p) : be16(p); };
  const auto u32 = [little](const std::uint8_t* p) { return little ? le32(p) : be32(p); };
  const std::uint64_t ifd = u32(h->data() + 4);
  const auto count = source.get<2>(ifd);
  if (!count) return std::nullopt;
  std::uint64_t width = 0, height = 0;
  for (std::uint32_t i = 0; i < u16(count->data()); ++i) {
    const auto entry = source.get<12>(ifd + 2 + 12 * std::uint64_t{i});
    if (!entry) return std::nullopt;
    const std::uint32_t tag = u16(entry->data()), type = u16(entry->data() + 2);
    if (tag != 256 && tag != 257) continue;  // ImageWidth, ImageLength
    std::uint64_t value = 0;
    if (type == 3) value = u16(entry->data() + 8);       // SHORT
    else if (type == 4) value = u32(entry->data() + 8);  // LONG
    else return std::nullopt;
    (tag == 256 ? width : height) = value;
    if (width && height) return sized(width, height);
  }
  return std::nullopt;
}

std::optional<PictureSize> size_of(Source& source) {
  const auto head = source.get<12>(0);
  if (!head) return std::nullopt;
  const std::uint8_t* p = head->data();
  std::optional<PictureSize> size;
  if (starts_with(p, "\x89PNG\r\n\x1a\n")) size = png_size(source);
  else if (p[0] == 0xFF && p[1] == 0xD8) size = jpeg_size(source);
  else if (starts_with(p, "GIF87a") || starts_with(p, "GIF89a")) size = gif_size(source);
  else if (starts_with(p, "BM")) size = bmp_size(source);
  else if (starts_with(p, "RIFF") && starts_with(p + 8, "WEBP")) size = webp_size(source);
  else if (starts_with(p + 4, "ftyp")) size = avif_size(source);
  else if (starts_with(p, std::string_view("II*\0", 4)) || starts_with(p, std::string_view("MM\0*", 4))) {
    size = tiff_size(source);
  }
  // A walk cut at the bound may have missed what comes after it.
  if (source.met_bound()) return std::nullopt;
  return size;
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view bytes) {
  Source source(bytes);
  return size_of(source);
}

std::optional<PictureSize> picture_file_size(int fd, std::uint64_t size) {
  Source source(fd, size);
  return size_of(source);
}

bool is_showable(const std::optional<PictureSize>& size) {
  return size && size->width > 0 && size->height > 0 && size->frames > 0 && !past_bound(*size, size->frames);
}

}  // namespace shell
