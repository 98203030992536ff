#pragma once
// Ogg pages as TagLib reads them (Ogg::File, Ogg::Page and Ogg::PageHeader): the first
// packets of a stream found in the file's pages, and new pages made to hold new ones.
#include <string>
#include <string_view>
#include <vector>

#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

// `length` bytes of the file from `offset`.
struct FileRange {
  long offset = 0;
  long length = 0;
};

// The pages TagLib reads to put the first packets of a stream together.
struct HeaderPages {
  long first = 0;            // where the first page starts: the file's first "OggS"
  std::string first_header;  // that page's first 27 bytes
  std::string last_header;   // the same of the page the last packet asked for ends on
  long end = 0;              // where that page ends (past the file's end when it is cut)
  // The packets asked for, each as the ranges of the file TagLib reads it from, in
  // order (cut at the file's end, as TagLib's reads are).
  std::vector<std::vector<FileRange>> packets;
};

enum class PagesWalk {
  Read,          // the packets were found
  Unreadable,    // TagLib cannot put them together (no page, a broken page, the stream's end)
  TooManyPages,  // more than MAX_TAG_PARTS pages before they end
};

// Walks the file's pages as TagLib does to read packets 0 to `count` - 1: from the
// first "OggS" (looked for in the file's first SEARCH_BUDGET bytes), page after page
// with no regard to checksums, stream numbers or continuation flags, a packet ending at
// the first lacing value under 255. A page marking the stream's end among them, or one
// TagLib finds fault with, leaves the packets unreadable.
PagesWalk walk_header_pages(SourceFile& file, int count, HeaderPages& out);

// A packet: pieces of the file (`file_offset` ≥ 0) and bytes made here.
using Packet = std::vector<Segment>;

// Pages that TagLib reads as holding `packets` as packets 0, 1, ...: the first (of at
// most 255 lacing values) alone on its page, with `first_header`'s flags (the stream's
// end taken off), position, stream and sequence numbers; the others on pages of at most
// 255 lacing values with `last_header`'s position, since TagLib takes the position of a
// stream's last page from the last "OggS" it finds. No checksums: TagLib checks none.
std::vector<Segment> make_pages(const std::vector<Packet>& packets, std::string_view first_header,
                                std::string_view last_header);

}  // namespace sonavel::track::tags
