#pragma once
// The view TagLib reads of an MP3 or AAC (ADTS) file: the leading ID3v2 tag as the
// program reads it, then the audio without the tags at its end.
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

// Builds the view into `view`; without a leading tag there is nothing to read, and the
// file stands as it is.
Walk view_mpeg(SourceFile& file, TagBudget& budget, View& view, bool pictures, bool adts);

// Where an MPEG or AAC stream's audio between `start` and `end` ends, the APE and
// ID3v1 tags at its end left out (`whole_ape`: an APE tag as far back as it says it
// starts, else its footer alone), however many are stacked.
long end_before_trailing_tags(SourceFile& file, long start, long end, bool whole_ape);

}  // namespace sonavel::track::tags
