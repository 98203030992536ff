#pragma once
// TagLib's tags turned into the program's generic items and pictures, in tag order.
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include "libs/track/tag_reader.hpp"

namespace sonavel::track::tags {

// The generic key of the ID3v2 text frame TagLib names `id`, or none when the program
// does not read it.
std::optional<TagKey> id3v2_key(const std::string& id);

void read_id3v2(TagLib::ID3v2::Tag& tag, FileTags& tags, bool pictures);
void read_xiph(TagLib::Ogg::XiphComment& tag, FileTags& tags);
void read_mp4(TagLib::MP4::Tag& tag, FileTags& tags, bool pictures);
void add_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list, FileTags& tags);

}  // namespace sonavel::track::tags
