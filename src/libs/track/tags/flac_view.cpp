#include "libs/track/tags/flac_view.hpp"

#include <vector>

#include "libs/track/tags/id3v2_walk.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "libs/track/tags/vorbis_comment.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the FLAC view transcribes TagLib 1.13's FLAC::File::scan (which streams it refuses, how it "
              "reads blocks): read it again in the new TagLib and change what differs, then this check");

namespace {

// A stream of more metadata blocks kept than this is read as it stands, within its
// budget.
constexpr std::size_t MAX_VIEW_SEGMENTS = 4096;

constexpr int STREAMINFO = 0, PADDING = 1, SEEKTABLE = 3, VORBIS_COMMENT = 4, PICTURE = 6;

struct Block {
  long offset, length;  // the header's offset; the data's length
  int type;
  bool last;
  long count_at = -1;  // of a comment's field count to cut, in the file
};

struct Blocks {
  std::vector<Block> kept;
  bool skipped = false;  // a block left out, or a count cut
  long end = 0;          // where the audio starts
};

// Walks the metadata blocks from `base` as TagLib does, keeping those the program
// reads: padding and, unless asked for, pictures are left out.
Walk scan_blocks(SourceFile& file, long base, bool pictures, Blocks& out) {
  long kept_bytes = 0;
  long offset = base + 4;
  for (long blocks = 0;; ++blocks) {
    if (blocks > MAX_TAG_PARTS) return Walk::TooLarge;
    const auto h = file.peek(offset, 4);
    if (h.size() < 4) return Walk::AsItStands;
    const auto byte = [&](int i) { return static_cast<unsigned char>(h[i]); };
    const int type = byte(0) & 0x7F;
    const bool last = (byte(0) & 0x80) != 0;
    const long length = (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (blocks == 0 && type != STREAMINFO) return Walk::AsItStands;
    if (length == 0 && type != PADDING && type != SEEKTABLE) return Walk::AsItStands;
    if (offset + 4 + length > file.size()) return Walk::AsItStands;
    const bool skip = type == PADDING ||
                      (type == PICTURE && (!pictures || static_cast<std::uint64_t>(length) > shell::kMaxPictureBytes));
    if (skip) {
      out.skipped = true;
    } else {
      out.kept.push_back({offset, length, type, last});
      if (type == VORBIS_COMMENT) {
        // TagLib reads as many fields as the count after the vendor string says: a
        // comment of more is shown to it with the count cut, so its first fields are read.
        if (const auto at = field_count_to_cut(file, offset + 4, length)) {
          out.kept.back().count_at = *at;
          out.skipped = true;
        }
      }
      kept_bytes += 4 + length;
      if (kept_bytes > static_cast<long>(kTagBytesPerFile)) return Walk::TooLarge;
    }
    offset += 4 + length;
    if (last) break;
  }
  out.end = offset;
  return Walk::View;
}

// The blocks kept, the last of them marked the last, then the audio.
void write_blocks(SourceFile& file, View& view, long base, const Blocks& blocks) {
  view.add_file_range(base, 4);
  for (std::size_t i = 0; i < blocks.kept.size(); ++i) {
    const auto& block = blocks.kept[i];
    if (i + 1 == blocks.kept.size() && !block.last) {
      const long n = block.length;
      view.add_bytes({static_cast<char>(0x80 | block.type), static_cast<char>((n >> 16) & 0xFF),
                      static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)});
    } else {
      view.add_file_range(block.offset, 4);
    }
    const long data = block.offset + 4;
    if (block.count_at < 0) {
      view.add_file_range(data, block.length);
    } else {
      view.add_file_range(data, block.count_at - data);
      view.add_bytes(cut_field_count());
      view.add_file_range(block.count_at + 4, data + block.length - block.count_at - 4);
    }
  }
  view.add_file_range(blocks.end, file.size() - blocks.end);
}

// TagLib (FLAC::File::scan) reads every metadata block whole, padding and pictures
// included. The view leaves out padding and, unless asked for, picture blocks; the
// last block kept is marked the last. A stream TagLib would find fault with is left as
// it stands, for TagLib to judge.
Walk view_flac_blocks(SourceFile& file, View& view, long base, bool pictures) {
  if (file.peek(base, 4) != std::string_view("fLaC", 4)) return Walk::AsItStands;
  Blocks blocks;
  if (const Walk walk = scan_blocks(file, base, pictures, blocks); walk != Walk::View) return walk;
  if (!blocks.skipped) return Walk::AsItStands;
  if (blocks.kept.size() > MAX_VIEW_SEGMENTS) return Walk::AsItStands;
  write_blocks(file, view, base, blocks);
  return view.finish();
}

}  // namespace

// TagLib reads an ID3v2 tag in front of the stream too, which the program never does:
// the view starts after it (and after any duplicates, as TagLib counts them).
Walk view_flac(SourceFile& file, TagBudget&, View& view, bool pictures) {
  const long base = file.peek(0, 3) == std::string_view("ID3", 3) ? std::min(id3v2_end(file, 0), file.size()) : 0;
  const Walk walk = view_flac_blocks(file, view, base, pictures);
  if (walk != Walk::AsItStands || base == 0) return walk;
  view.clear();
  view.add_file_range(base, file.size() - base);
  return view.finish();
}

}  // namespace sonavel::track::tags
