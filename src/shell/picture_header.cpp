#include "shell/picture_header.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace shell {

namespace {

// A header is found within this many small reads or not at all. Walking a JPEG's
// markers takes three a marker, a GIF's extension blocks one a block; real pictures
// need a few dozen.
constexpr int kMaxReads = 1024;

// The picture's bytes, read a few at a time at the offsets the header leads to.
class Source {
 public:
  explicit Source(std::uint64_t size) : size_(size) {}
  virtual ~Source() = default;

  // The `N` bytes at `offset`, or nothing past the picture's end or the read budget.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> get(std::uint64_t offset) {
    static_assert(N <= kWindow);
    if (++reads_ > kMaxReads || offset > size_ || N > size_ - offset) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    if (!fetch(offset, N, out.data())) return std::nullopt;
    return out;
  }
  std::optional<std::uint8_t> byte(std::uint64_t offset) {
    const auto b = get<1>(offset);
    return b ? std::optional((*b)[0]) : std::nullopt;
  }

 protected:
  static constexpr std::size_t kWindow = 1024;
  virtual bool fetch(std::uint64_t offset, std::size_t n, std::uint8_t* out) = 0;

 private:
  std::uint64_t size_;
  int reads_ = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : Source(bytes.size()), bytes_(bytes) {}

 private:
  bool fetch(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }
  std::string_view bytes_;
};

// Reads a window of the file at a time, so walking blocks that lie close together
// costs one read.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : Source(size), fd_(fd) {}

 private:
  bool fetch(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    if (offset < start_ || offset + n > start_ + length_) {
      start_ = offset;
      length_ = 0;
      while (length_ < window_.size()) {
        const ssize_t got = ::pread(fd_, window_.data() + length_, window_.size() - length_,
                                    static_cast<off_t>(start_ + length_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length_ += static_cast<std::size_t>(got);
      }
      if (n > length_) return false;
    }
    std::memcpy(out, window_.data() + (offset - start_), n);
    return true;
  }
  int fd_;
  std::array<std::uint8_t, kWindow> window_{};
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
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

std::optional<PictureSize> png_size(Source& source) {
  // The IHDR chunk comes first, right after the signature.
  const auto h = source.get<24>(0);
  if (!h || be32(h->data() + 8) != 13 || !starts_with(h->data() + 12, "IHDR")) return std::nullopt;
  const std::uint32_t width = be32(h->data() + 16), height = be32(h->data() + 20);
  if (width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
  return sized(width, height);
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

std::optional<PictureSize> gif_size(Source& source) {
  const auto h = source.get<13>(0);
  if (!h) return std::nullopt;
  const std::uint32_t screen_width = le16(h->data() + 6), screen_height = le16(h->data() + 8);
  const std::uint8_t flags = (*h)[10];
  std::uint64_t pos = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);  // global colour table
  for (;;) {
    const auto block = source.byte(pos);
    if (!block) return std::nullopt;
    if (*block == 0x21) {  // an extension: its label, then data blocks up to an empty one
      pos += 2;
      for (;;) {
        const auto length = source.byte(pos);
        if (!length) return std::nullopt;
        pos += 1 + *length;
        if (*length == 0) break;
      }
      continue;
    }
    if (*block != 0x2C) return std::nullopt;  // the trailer, or not a GIF: no frame
    // The first frame: decoders grow the screen to hold it.
    const auto frame = source.get<8>(pos + 1);
    if (!frame) return std::nullopt;
    const std::uint32_t left = le16(frame->data()), top = le16(frame->data() + 2);
    const std::uint32_t width = le16(frame->data() + 4), height = le16(frame->data() + 6);
    if (width == 0 || height == 0) return std::nullopt;
    return sized(std::max({screen_width, width, left + width}), std::max({screen_height, height, top + height}));
  }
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
    return sized(le24(data->data() + 4) + 1, le24(data->data() + 7) + 1);
  }
  return std::nullopt;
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
  if (starts_with(p, "\x89PNG\r\n\x1a\n")) return png_size(source);
  if (p[0] == 0xFF && p[1] == 0xD8) return jpeg_size(source);
  if (starts_with(p, "GIF87a") || starts_with(p, "GIF89a")) return gif_size(source);
  if (starts_with(p, "BM")) return bmp_size(source);
  if (starts_with(p, "RIFF") && starts_with(p + 8, "WEBP")) return webp_size(source);
  if (starts_with(p, std::string_view("II*\0", 4)) || starts_with(p, std::string_view("MM\0*", 4))) {
    return tiff_size(source);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PictureSize> picture_size(std::string_view bytes) {
  MemorySource source(bytes);
  return size_of(source);
}

std::optional<PictureSize> picture_file_size(int fd, std::uint64_t size) {
  FileSource source(fd, size);
  return size_of(source);
}

bool is_showable(const std::optional<PictureSize>& size) {
  return size && size->width > 0 && size->height > 0 && size->pixels() <= kMaxPicturePixels;
}

}  // namespace shell
