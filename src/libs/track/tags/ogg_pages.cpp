#include "libs/track/tags/ogg_pages.hpp"

#include <algorithm>

#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/taglib_mirror.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the Ogg page walk transcribes TagLib 1.13's Ogg::File::readPages and packet and Ogg::PageHeader::read "
              "(where the first page is found, which pages end the walk, how lacing values make packets): read them "
              "again in the new TagLib and change what differs, then this check");

namespace {

constexpr long HEADER_SIZE = 27;
constexpr unsigned char CONTINUED = 0x01, LAST_PAGE = 0x04;

// Takes a packet's pieces off its front, a lacing value's share at a time.
class PacketCursor {
 public:
  explicit PacketCursor(const Packet& packet) : packet_(packet) {}
  void take(long length, std::vector<Segment>& out) {
    while (length > 0 && index_ < packet_.size()) {
      const Segment& piece = packet_[index_];
      const long n = std::min(length, piece.length - within_);
      Segment* last = out.empty() ? nullptr : &out.back();
      if (piece.file_offset >= 0) {
        // A page's share of a packet stands in few pieces: the ranges of a lacing value
        // after another's are one.
        if (last != nullptr && last->file_offset >= 0 && last->file_offset + last->length == piece.file_offset + within_) {
          last->length += n;
        } else {
          out.push_back({0, n, piece.file_offset + within_, {}});
        }
      } else if (last != nullptr && last->file_offset < 0) {
        last->bytes.append(piece.bytes, static_cast<std::size_t>(within_), static_cast<std::size_t>(n));
        last->length += n;
      } else {
        out.push_back({0, n, -1, piece.bytes.substr(static_cast<std::size_t>(within_), static_cast<std::size_t>(n))});
      }
      within_ += n;
      length -= n;
      if (within_ == piece.length) {
        ++index_;
        within_ = 0;
      }
    }
  }

 private:
  const Packet& packet_;
  std::size_t index_ = 0;
  long within_ = 0;
};

}  // namespace

PagesWalk walk_header_pages(SourceFile& file, int count, HeaderPages& out) {
  // TagLib starts at the first "OggS" of the file, looked for in small reads.
  long offset = file.find("OggS", 0, SEARCH_BUDGET);
  if (offset < 0) return PagesWalk::Unreadable;
  out = {};
  out.first = offset;
  out.packets.assign(static_cast<std::size_t>(count), {});
  const auto add = [&](long index, long at, long size) {
    if (index >= count || size == 0 || at >= file.size()) return;
    out.packets[static_cast<std::size_t>(index)].push_back({at, std::min(size, file.size() - at)});
  };
  // The index of the first packet on the next page: TagLib reads pages until it is past
  // the last packet asked for.
  long next = 0;
  for (long pages = 1; next < count; ++pages) {
    if (pages > MAX_TAG_PARTS) return PagesWalk::TooManyPages;
    const std::string header(file.peek(offset, HEADER_SIZE));
    if (static_cast<long>(header.size()) != HEADER_SIZE || !header.starts_with("OggS")) return PagesWalk::Unreadable;
    const long segments = static_cast<unsigned char>(header[26]);
    const std::string lacing(segments > 0 ? file.peek(offset + HEADER_SIZE, segments) : std::string_view());
    if (segments < 1 || static_cast<long>(lacing.size()) != segments) return PagesWalk::Unreadable;
    if (pages == 1) out.first_header = header;
    long data = offset + HEADER_SIZE + segments;
    long size = 0;
    for (const char c : lacing) {
      const auto value = static_cast<unsigned char>(c);
      size += value;
      if (value < 255) {
        add(next++, data, size);
        data += size;
        size = 0;
      }
    }
    // A packet left open at the page's end goes on with the next page's first piece,
    // which keeps its index.
    add(next, data, size);
    data += size;
    if ((static_cast<unsigned char>(header[5]) & LAST_PAGE) != 0) return PagesWalk::Unreadable;
    out.last_header = header;
    out.end = offset = data;
  }
  return PagesWalk::Read;
}

std::vector<Segment> make_pages(const std::vector<Packet>& packets, std::string_view first_header,
                                std::string_view last_header) {
  std::vector<Segment> out;
  out.reserve(8);
  auto sequence = static_cast<std::uint32_t>(little_endian(first_header.substr(18, 4)));
  std::string lacing;
  std::vector<Segment> data;
  bool continued = false;
  // Writes the page gathered so far, its header made from `model`'s.
  const auto flush = [&](std::string_view model, unsigned char flags, bool next_continued) {
    std::string header(model.substr(0, HEADER_SIZE));
    header[4] = 0;
    header[5] = static_cast<char>(flags);
    header.replace(14, 4, first_header.substr(14, 4));
    header.replace(18, 4, store_le32(sequence++));
    header.replace(22, 4, std::string(4, '\0'));
    header[26] = static_cast<char>(lacing.size());
    header += lacing;
    out.push_back({0, static_cast<long>(header.size()), -1, std::move(header)});
    for (auto& piece : data) out.push_back(std::move(piece));
    lacing.clear();
    data.clear();
    continued = next_continued;
  };
  for (std::size_t k = 0; k < packets.size(); ++k) {
    PacketCursor cursor(packets[k]);
    long left = 0;
    for (const auto& piece : packets[k]) left += piece.length;
    for (;;) {
      if (lacing.size() == 255) flush(last_header, continued ? CONTINUED : 0, true);
      const long value = std::min(left, 255L);
      lacing += static_cast<char>(value);
      cursor.take(value, data);
      left -= value;
      if (value < 255) break;
    }
    if (k == 0) flush(first_header, static_cast<unsigned char>(first_header[5]) & ~LAST_PAGE, false);
  }
  if (!lacing.empty()) flush(last_header, continued ? CONTINUED : 0, false);
  return out;
}

}  // namespace sonavel::track::tags
