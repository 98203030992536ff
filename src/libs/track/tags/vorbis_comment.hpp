#pragma once
// A Vorbis comment as TagLib reads it (Ogg::XiphComment::parse): a vendor string, then
// as many fields as the count after it says. What TagLib builds of it is judged by that
// count before TagLib reads it.
#include <optional>
#include <string>

#include "libs/track/tags/source_file.hpp"

namespace sonavel::track::tags {

// Where the field count of the comment whose `length` bytes start at `data` lies in
// the file, when it says more fields than a real comment holds (MAX_TAG_VALUES);
// nothing when the comment may be read as it stands.
std::optional<long> field_count_to_cut(SourceFile& file, long data, long length);

// The field count a comment cut to its first fields is shown with.
std::string cut_field_count();

}  // namespace sonavel::track::tags
