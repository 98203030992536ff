#pragma once
// A Vorbis comment (Ogg Vorbis, Ogg Opus, FLAC) as TagLib reads it (Ogg::XiphComment::
// parse), walked a field at a time from wherever the file keeps it, and written again
// holding only the fields the program reads. TagLib makes two strings and a list entry
// of every field, however short, and decodes every picture: shown the new comment, it
// makes only what the program uses, and no more of it than the walk counted.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/track/tag_reader.hpp"
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

// The fields the program reads, by the key TagLib gives them (upper case), and what
// each feeds.
struct XiphKey {
  std::string_view name;
  TagKey key;
};
inline constexpr XiphKey kXiphTextKeys[] = {
    {"TITLE", TagKey::Title},
    {"ALBUM", TagKey::Album},
    {"ARTIST", TagKey::Artist},
    {"ALBUMARTIST", TagKey::AlbumArtist},
    {"GENRE", TagKey::Genre},
    {"DATE", TagKey::RecordingDate},
    {"YEAR", TagKey::Year},
    {"TRACKNUMBER", TagKey::TrackNumber},
    {"TRACKTOTAL", TagKey::TrackTotal},
    {"TOTALTRACKS", TagKey::TrackTotal},
    {"DISCNUMBER", TagKey::DiscNumber},
    {"DISCTOTAL", TagKey::DiscTotal},
    {"TOTALDISCS", TagKey::DiscTotal},
    {"COMPILATION", TagKey::Compilation},
};
// Fields TagLib decodes as pictures: a FLAC picture structure, or an image, in base64.
inline constexpr std::string_view kXiphPictureKeys[] = {"METADATA_BLOCK_PICTURE", "COVERART"};

// Gives up to `length` bytes of the comment's data from `offset` (fewer at its end).
// What it gives stays valid until the next call.
using CommentReader = std::function<std::string_view(std::uint32_t offset, std::uint32_t length)>;

// A field kept for TagLib as it stands: `length` bytes of the comment's data from
// `offset` ("KEY=value"). `declared`: the comment's own length in front of it says
// `length` (a field TagLib reads cut at the data's end is shorter than its length).
struct CommentField {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool declared = true;
};

struct CommentFields {
  std::vector<CommentField> kept;  // in the comment's order
  // What TagLib and the mappings make of the fields kept (strings of four bytes a
  // character, list entries, decoded pictures), to count against the file's budget.
  std::uint64_t built = 0;
};

// Walks the first MAX_TAG_VALUES fields of a comment of `size` bytes as TagLib does
// (its lengths and counts are unsigned 32-bit numbers: a length may wrap around; a
// field past the data's end ends the walk; a comment counting more fields than its data
// can hold holds none). Keeps the fields whose key the program reads and, when
// `pictures`, the picture fields whose text can hold a picture within the picture cap.
// Reads some 30 bytes of each field walked, whatever its length.
CommentFields walk_comment(std::uint32_t size, const CommentReader& read, bool pictures);

// A comment holding the fields kept, in their order, and no vendor string: TagLib
// reads the same of each field kept as in the old one. A piece with `file_offset` ≥ 0
// is `length` bytes of the old comment's data from that offset; else `bytes`.
std::vector<Segment> rewrite_comment(const CommentFields& fields);

// Walks the comment (walk_comment), holds in `budget` what TagLib makes of the fields
// kept, and writes the comment again (rewrite_comment); its pieces' offsets are in the
// comment's data. Nothing when the budget cannot hold what TagLib would make.
std::optional<std::vector<Segment>> comment_within_budget(std::uint32_t size, const CommentReader& read, bool pictures,
                                                          TagBudget& budget);

// The bytes of pieces together.
long size_of(const std::vector<Segment>& pieces);

}  // namespace sonavel::track::tags
