#include "libs/track/tags/flac_view.hpp"

#include <utility>
#include <vector>

#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/id3v2_walk.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "libs/track/tags/vorbis_comment.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the FLAC view transcribes TagLib 1.13's FLAC::File::scan (which streams it refuses, how it "
              "reads blocks): read it again in the new TagLib and change what differs, then this check");

namespace {

constexpr int STREAMINFO = 0, PADDING = 1, SEEKTABLE = 3, VORBIS_COMMENT = 4, PICTURE = 6;

struct Block {
  long offset, length;  // the header's offset; the data's length
  int type;
};

struct Blocks {
  std::vector<Block> kept;
  long comment = -1;              // which of them is the comment
  std::vector<Segment> rewritten;  // the comment holding the fields the program reads
  long end = 0;                   // where the audio starts
};

// Walks the metadata blocks of the stream at `stream` as TagLib does. TagLib builds
// every block but padding; the program uses the stream's information (the first
// block), the first comment and, when asked for, pictures within the cap: the others
// are left out. The comment is walked and written again.
Walk scan_blocks(SourceFile& file, TagBudget& budget, long stream, bool pictures, Blocks& out) {
  long kept_bytes = 0;
  long offset = stream + 4;
  for (long blocks = 0;; ++blocks) {
    if (blocks > MAX_TAG_PARTS) return Walk::TooLarge;
    const auto h = file.peek(offset, 4);
    if (h.size() < 4) return Walk::AsItStands;
    const auto byte = [&](int i) { return static_cast<unsigned char>(h[i]); };
    const int type = byte(0) & 0x7F;
    const bool last = (byte(0) & 0x80) != 0;
    const auto length = static_cast<long>(big_endian(h.substr(1, 3)));
    if (blocks == 0 && type != STREAMINFO) return Walk::AsItStands;
    if (length == 0 && type != PADDING && type != SEEKTABLE) return Walk::AsItStands;
    if (offset + 4 + length > file.size()) return Walk::AsItStands;
    if (blocks == 0 || (type == PICTURE && pictures && static_cast<std::uint64_t>(length) <= shell::kMaxPictureBytes)) {
      out.kept.push_back({offset, length, type});
      kept_bytes += 4 + length;
    } else if (type == VORBIS_COMMENT && out.comment < 0) {
      out.comment = static_cast<long>(out.kept.size());
      out.kept.push_back({offset, length, type});
      const long data = offset + 4;
      auto rewritten = comment_within_budget(
          static_cast<std::uint32_t>(length), [&](std::uint32_t at, std::uint32_t n) { return file.peek(data + at, n); },
          pictures, budget);
      if (!rewritten) return Walk::TooLarge;
      out.rewritten = std::move(*rewritten);
      for (auto& piece : out.rewritten) {
        if (piece.file_offset >= 0) piece.file_offset += data;
      }
      kept_bytes += 4 + size_of(out.rewritten);
    }
    if (kept_bytes > static_cast<long>(kTagBytesPerFile)) return Walk::TooLarge;
    offset += 4 + length;
    if (last) break;
  }
  out.end = offset;
  return Walk::View;
}

// From `base` to the stream's mark, the blocks kept (the last of them marked the last,
// the comment written again), then the audio.
void write_blocks(SourceFile& file, View& view, long base, long stream, Blocks& blocks) {
  view.add_file_range(base, stream + 4 - base);
  for (std::size_t i = 0; i < blocks.kept.size(); ++i) {
    const auto& block = blocks.kept[i];
    const bool comment = static_cast<long>(i) == blocks.comment;
    const long n = comment ? size_of(blocks.rewritten) : block.length;
    view.add_bytes({static_cast<char>((i + 1 == blocks.kept.size() ? 0x80 : 0) | block.type),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)});
    if (comment) view.add_pieces(blocks.rewritten);
    else view.add_file_range(block.offset + 4, block.length);
  }
  view.add_file_range(blocks.end, file.size() - blocks.end);
}

// TagLib (FLAC::File::scan) reads every metadata block whole, padding and pictures
// included, and makes a string of each field of the comment. A stream TagLib would find
// fault with is left as it stands, for TagLib to judge; one it would not find leaves an
// empty view, which it refuses at once, as it would the file.
Walk view_flac_blocks(SourceFile& file, TagBudget& budget, View& view, long base, bool pictures) {
  // TagLib looks for the stream's mark from `base` on, in small reads.
  const long stream = file.find("fLaC", base, SEARCH_BUDGET);
  if (stream < 0) return view.finish();
  Blocks blocks;
  if (const Walk walk = scan_blocks(file, budget, stream, pictures, blocks); walk != Walk::View) return walk;
  write_blocks(file, view, base, stream, blocks);
  return view.finish();
}

}  // namespace

// TagLib reads an ID3v2 tag in front of the stream too, which the program never does:
// the view starts after it (and after any duplicates, as TagLib counts them).
Walk view_flac(SourceFile& file, TagBudget& budget, View& view, bool pictures) {
  const long base = file.peek(0, 3) == std::string_view("ID3", 3) ? std::min(id3v2_end(file, 0), file.size()) : 0;
  const Walk walk = view_flac_blocks(file, budget, view, base, pictures);
  if (walk != Walk::AsItStands || base == 0) return walk;
  view.clear();
  view.add_file_range(base, file.size() - base);
  return view.finish();
}

}  // namespace sonavel::track::tags
