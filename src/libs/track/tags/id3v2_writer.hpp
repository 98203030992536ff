#pragma once
// The small ID3v2 tag a walk writes for TagLib: the frames the program reads, each
// written again as a plain frame, under a tag header that declares them.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavel::track::tags {

// The header of a frame written again: `id` as written, `size` bytes of data, no flags
// but encryption (TagLib keeps an encrypted frame as it stands, unread). Six bytes in
// a 2.2 tag, ten in later ones; a 2.4 size is syncsafe.
std::string id3v2_frame_header(std::string_view id, std::uint32_t size, unsigned int version, bool encrypted);

// A frame TagLib cannot read (it declares no size): TagLib's walk ends at it, as it
// ended at a frame of the file it could not read.
std::string id3v2_unreadable_frame(long header_size);

// A tag's header: its version and revision as written (TagLib reads ids and sizes by
// them), no flags, `size` bytes of frames after it.
std::string id3v2_tag_header(unsigned int version, unsigned int revision, long size);

}  // namespace sonavel::track::tags
