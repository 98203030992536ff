#include "libs/track/tags/ogg_view.hpp"

#include <algorithm>

#include "libs/track/tags/ogg_pages.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "libs/track/tags/vorbis_comment.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the Ogg view transcribes what TagLib 1.13's Ogg::Vorbis::File, Ogg::Opus::File and their Properties "
              "read (packets 0 to 2, the first and last page headers, the packets' ids): read them again in the new "
              "TagLib and change what differs, then this check");

namespace {

// What TagLib reads of the identification header lies in its first bytes (Vorbis: 30,
// Opus: 19).
constexpr long IDENTIFICATION_KEPT = 4096;

// A packet's bytes, kept in ranges of the file one after another.
class PacketBytes {
 public:
  explicit PacketBytes(const std::vector<FileRange>& ranges) : ranges_(ranges) {
    starts_.reserve(ranges.size());
    for (const auto& r : ranges) {
      starts_.push_back(size_);
      size_ += r.length;
    }
  }
  long size() const { return size_; }

  // Calls `f` with each range of the file that holds the packet's `length` bytes from
  // `from`, in order.
  template <typename F>
  void each_range(long from, long length, F f) const {
    auto i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin());
    for (i = i == 0 ? 0 : i - 1; length > 0 && i < ranges_.size(); ++i) {
      const long within = from - starts_[i];
      const long n = std::min(length, ranges_[i].length - within);
      if (n > 0) f(FileRange{ranges_[i].offset + within, n});
      from += n;
      length -= n;
    }
  }

  // The packet's `length` bytes from `from` (fewer at its end), through the file's
  // window; valid until the next call.
  std::string_view read(SourceFile& file, long from, long length) {
    std::string_view one;
    int pieces = 0;
    joined_.clear();
    each_range(from, length, [&](FileRange r) {
      if (pieces++ == 0) {
        one = file.peek(r.offset, r.length);
        return;
      }
      if (pieces == 2) joined_.assign(one);
      joined_ += file.peek(r.offset, r.length);
    });
    return pieces > 1 ? std::string_view(joined_) : one;
  }

 private:
  const std::vector<FileRange>& ranges_;
  std::vector<long> starts_;
  long size_ = 0;
  std::string joined_;
};

// The comment packet as TagLib is shown it: the packet's id as the file has it, then,
// when that is the id TagLib looks for, a comment holding the fields the program reads.
// An id TagLib refuses is shown alone, for TagLib to refuse.
Walk comment_packet(SourceFile& file, TagBudget& budget, const std::vector<FileRange>& ranges, bool pictures,
                    bool opus, Packet& out) {
  const std::string_view id = opus ? std::string_view("OpusTags") : std::string_view("\x03vorbis", 7);
  const long skip = static_cast<long>(id.size());
  PacketBytes packet(ranges);
  const std::string head(packet.read(file, 0, skip));
  out.push_back({0, static_cast<long>(head.size()), -1, head});
  const long size = packet.size() - skip;
  if (head != id) return Walk::View;
  // TagLib counts a comment's bytes in 32 bits.
  if (size > 0xFFFFFFFFL) return Walk::TooLarge;
  auto rewritten = comment_within_budget(
      static_cast<std::uint32_t>(size), [&](std::uint32_t at, std::uint32_t n) { return packet.read(file, skip + at, n); },
      pictures, budget);
  if (!rewritten) return Walk::TooLarge;
  auto& pieces = *rewritten;
  out.reserve(out.size() + pieces.size() + 4);
  for (auto& piece : pieces) {
    if (piece.file_offset < 0) {
      out.push_back(std::move(piece));
      continue;
    }
    packet.each_range(skip + piece.file_offset, piece.length, [&](FileRange r) { out.push_back({0, r.length, r.offset, {}}); });
  }
  return Walk::View;
}

}  // namespace

// TagLib (Ogg::File) puts packets together from the pages that follow the file's
// first "OggS". A Vorbis file is read from packets 0 (the identification header, for
// the sample rate), 1 (the comment) and 2 (the setup header, for a bit rate only); an
// Opus file from packets 0 (for the pre-skip) and 1. The duration comes from the
// positions of the first page and of the last "OggS" of the file. The view holds the
// bytes in front of the first page, new pages for those packets (the identification
// header as it stands, the comment holding only the fields the program reads, an empty
// setup header), then the file from the page after the comment's last on. Packets that
// TagLib cannot put together leave an empty view, which it refuses at once, as it would
// the file.
Walk view_ogg(SourceFile& file, TagBudget& budget, View& view, bool pictures, bool opus) {
  HeaderPages pages;
  switch (walk_header_pages(file, 2, pages)) {
    case PagesWalk::Read: break;
    case PagesWalk::Unreadable: return view.finish();
    case PagesWalk::TooManyPages: return Walk::TooLarge;
  }
  Packet comment;
  if (const Walk walk = comment_packet(file, budget, pages.packets[1], pictures, opus, comment); walk != Walk::View) {
    return walk;
  }
  Packet identification;
  PacketBytes(pages.packets[0]).each_range(0, IDENTIFICATION_KEPT, [&](FileRange r) {
    identification.push_back({0, r.length, r.offset, {}});
  });
  std::vector<Packet> packets{identification, comment};
  if (!opus) packets.emplace_back();
  auto made = make_pages(packets, pages.first_header, pages.last_header);
  view.add_file_range(0, pages.first);
  view.add_pieces(made);
  view.add_file_range(pages.end, file.size() - pages.end);
  return view.finish();
}

}  // namespace sonavel::track::tags
