#pragma once
// The view TagLib reads of an MP4 file (.m4a, .3gp): a `moov` made here that holds only
// what the program reads of the file, found by a walk over its atoms that takes
// TagLib's decisions one atom at a time, without TagLib's recursion:
// - the track TagLib takes the duration from: its `mdia` with the first bytes of its
//   `hdlr` and `mdhd`, the only ones TagLib looks at;
// - `udta/meta/ilst`, holding for each item the program maps (title, album, artist,
//   album artist, genre, date, track and disc numbers, compilation, and the covers
//   when asked for) the one TagLib keeps, with the values TagLib would take of it.
// TagLib never meets the rest: nested atoms, chapters, free-form items, the audio.
#include <string_view>

#include "libs/error.hpp"
#include "libs/track/tag_reader.hpp"
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

// The items the program reads (read_mp4 in mappings.cpp, in this order), by their
// names, and what each feeds; the view keeps these items and no others ("gnre" too,
// which TagLib files as "\251gen").
struct Mp4TextKey {
  std::string_view name;
  TagKey key;
};
inline constexpr Mp4TextKey kMp4TextKeys[] = {
    {"\251nam", TagKey::Title},    {"\251alb", TagKey::Album}, {"\251ART", TagKey::Artist},
    {"aART", TagKey::AlbumArtist}, {"\251gen", TagKey::Genre}, {"\251day", TagKey::RecordingDate},
};
// Items of a number and a total.
struct Mp4PairKey {
  std::string_view name;
  TagKey number, total;
};
inline constexpr Mp4PairKey kMp4PairKeys[] = {
    {"trkn", TagKey::TrackNumber, TagKey::TrackTotal},
    {"disk", TagKey::DiscNumber, TagKey::DiscTotal},
};
inline constexpr std::string_view kMp4CompilationItem = "cpil";
inline constexpr std::string_view kMp4CoverItem = "covr";

// TagLib nests atoms only inside its containers (moov, udta, mdia, meta, ilst, stbl,
// minf, moof, traf, trak, stsd). Real files nest at most six of them
// (moov/trak/mdia/minf/stbl/stsd, or moov/trak/udta/meta/ilst): some 8 to 10 levels
// with the atoms inside the last. A file nested deeper than this is made to be so;
// TagLib would read it by recursion, one call a level, and run out of stack.
inline constexpr int MAX_ATOM_DEPTH = 64;
// Real files hold a few dozen atoms; a fragmented one some six for each fragment, so
// a day of one-second fragments holds about half a million. A file of more than
// this many (at least 32 MB of nothing but atom headers) is refused: the walk would
// take longer than reading any real file.
inline constexpr long MAX_ATOMS = 4'000'000;

// Makes `view` the `moov` TagLib reads in place of the file. A file whose atoms TagLib
// would give up on is shown as nothing, which TagLib finds no MP4 file either. Fails
// with a TagReader error for a file nested deeper than MAX_ATOM_DEPTH or holding more
// than MAX_ATOMS; TooLarge when what TagLib would make of the items kept exceeds the
// file's budget.
Result<Walk> view_mp4(SourceFile& file, TagBudget& budget, View& view, bool pictures);

}  // namespace sonavel::track::tags
