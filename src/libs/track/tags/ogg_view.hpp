#pragma once
// The view TagLib reads of an Ogg Vorbis or Opus file: new pages for the header packets
// it reads, the comment holding only the fields the program reads, then the file's own
// pages.
#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

Walk view_ogg(SourceFile& file, TagBudget& budget, View& view, bool pictures, bool opus);

}  // namespace sonavel::track::tags
