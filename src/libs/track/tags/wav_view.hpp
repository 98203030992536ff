#pragma once
// The view TagLib reads of a WAV file: the RIFF chunks TagLib reads for the ID3v2 tag
// and the audio's properties, the tag as the program reads it.
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

Walk view_wav(SourceFile& file, TagBudget& budget, View& view, bool pictures);

}  // namespace sonavel::track::tags
