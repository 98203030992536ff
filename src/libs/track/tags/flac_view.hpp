#pragma once
// The view TagLib reads of a FLAC file: the metadata blocks the program reads, then the
// audio.
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

Walk view_flac(SourceFile& file, TagBudget& budget, View& view, bool pictures);

}  // namespace sonavel::track::tags
