#pragma once
// The walk over an ID3v2 tag that TagLib is shown in its place: the frames the program
// reads, each written again with the data TagLib would have handed it.
#include <optional>
#include <vector>

#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

// An ID3v2 tag as TagLib is shown it.
struct Id3Copy {
  std::vector<Segment> pieces;
  long size = 0;  // of the pieces together
  long end = 0;   // in the file: where TagLib takes the tag, and any duplicates after it, to end
};

// Where TagLib takes an ID3v2 tag at `at` to end: its header's complete size, and the
// complete sizes of the tags that directly follow it (duplicates, which TagLib counts
// as part of the first).
long id3v2_end(SourceFile& file, long at);

// The tag at `at` as TagLib is shown it, or nothing when what TagLib would make of the
// frames kept goes past the file's budget (or the tag holds more frames than a real
// one). Pictures are kept only when asked for, and none over the picture cap.
std::optional<Id3Copy> copy_id3v2(SourceFile& file, TagBudget& budget, long at, bool pictures);

}  // namespace sonavel::track::tags
