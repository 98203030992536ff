/*
 * Turns TagLib's parsed ID3v2 tags, Xiph comments, MP4 item maps and FLAC picture lists into
 * FileTags items and pictures. Each reader keeps only the frames or items whose names map to a
 * TagKey, converts their text to UTF-8 and appends them in its own walk order. Every picture goes
 * through add_picture, which drops any over shell::kMaxPictureBytes. ID3v2 values also get their
 * track and disc pairs split and their numeric genres named.
 */
#include "libs/track/tags/mappings.hpp"

#include <algorithm>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/textidentificationframe.h>

#include "libs/track/tags/mp4_view.hpp"
#include "libs/track/tags/vorbis_comment.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

namespace {

// Passing true asks TagLib for UTF-8 rather than Latin-1.
std::string to_utf8(const TagLib::String& s) { return s.to8Bit(true); }

// A picture over the picture cap is no picture, whichever way the reader met it.
void add_picture(FileTags& tags, int type, const TagLib::String& mime, const TagLib::ByteVector& bytes) {
  // The check is on the image bytes alone; the MIME type and picture type play no part.
  if (bytes.size() > shell::kMaxPictureBytes) return;
  tags.pictures.push_back({type, to_utf8(mime), std::string(bytes.data(), bytes.size())});
}

void add_text(FileTags& tags, TagKey key, const TagLib::String& value) {
  tags.items.push_back({key, to_utf8(value)});
}

// "3/12" in one field: a number item and, when present, a total item.
void add_number_pair(FileTags& tags, TagKey number, TagKey total, const std::string& text) {
  // Splits at the first slash: "3/12" gives "3" and "12", "3" gives only the number, and "/12"
  // gives an empty number and "12".
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    tags.items.push_back({number, text});
    return;
  }
  tags.items.push_back({number, text.substr(0, slash)});
  tags.items.push_back({total, text.substr(slash + 1)});
}

bool all_digits(const std::string& s) {
  // An empty string is not digits, so an empty genre is kept as it stands.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// Routes one ID3v2 value by key. Limiting a genre to three digits keeps std::stoi within int
// range: "999" with no TagLib name is kept as "999".
void add_id3v2_value(FileTags& tags, TagKey key, std::string value) {
  if (key == TagKey::TrackNumber) {
    add_number_pair(tags, TagKey::TrackNumber, TagKey::TrackTotal, value);
  } else if (key == TagKey::DiscNumber) {
    add_number_pair(tags, TagKey::DiscNumber, TagKey::DiscTotal, value);
  } else if (key == TagKey::Genre && all_digits(value) && value.size() <= 3) {
    // ID3v1-style genre reference ("(17)" in ID3v2.3, "17" in ID3v2.4).
    const auto name = TagLib::ID3v1::genre(std::stoi(value));
    tags.items.push_back({key, name.isEmpty() ? value : to_utf8(name)});
  } else {
    tags.items.push_back({key, std::move(value)});
  }
}

}  // namespace

std::optional<TagKey> id3v2_key(const std::string& id) {
  // Searched linearly, first match wins, so each id maps to at most one key.
  static const std::pair<const char*, TagKey> keys[] = {
      {"TIT2", TagKey::Title},         {"TALB", TagKey::Album},        {"TPE1", TagKey::Artist},
      {"TPE2", TagKey::AlbumArtist},   {"TCON", TagKey::Genre},        {"TDRC", TagKey::RecordingDate},
      {"TYER", TagKey::Year},          {"TRCK", TagKey::TrackNumber},  {"TPOS", TagKey::DiscNumber},
      {"TCMP", TagKey::Compilation},
  };
  for (const auto& [name, key] : keys) {
    if (id == name) return key;
  }
  return std::nullopt;
}

void read_id3v2(TagLib::ID3v2::Tag& tag, FileTags& tags, bool pictures) {
  // Frames are read in TagLib's list order, so items keep the tag's frame order.
  for (auto* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (id == "APIC") {
      // Pictures are skipped before any key lookup when the caller did not ask for them.
      if (!pictures) continue;
      // An APIC that TagLib did not decode as a picture frame is dropped without an item.
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        add_picture(tags, static_cast<int>(pic->type()), pic->mimeType(), pic->picture());
      }
      continue;
    }
    const auto key = id3v2_key(id);
    if (!key) continue;
    auto* text_frame = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame);
    // A mapped frame that is not a text frame still yields an item under its key, with no value.
    if (text_frame == nullptr) {
      // A frame TagLib could not decode (compressed, encrypted ...): not text.
      tags.items.push_back({*key, std::nullopt});
      continue;
    }
    // Each field of a multi-value text frame becomes its own item, so "1/10" and "2/10" in one
    // TRCK give two number-total pairs.
    for (const auto& field : text_frame->fieldList()) add_id3v2_value(tags, *key, to_utf8(field));
  }
}

void read_xiph(TagLib::Ogg::XiphComment& tag, FileTags& tags) {
  const auto& fields = tag.fieldListMap();
  // Items follow the order of kXiphTextKeys, not the comment's field order; values keep their
  // stored order.
  for (const auto& [name, key] : kXiphTextKeys) {
    auto it = fields.find(TagLib::String(std::string(name)));
    if (it == fields.end()) continue;
    for (const auto& value : it->second) add_text(tags, key, value);
  }
}

void add_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list, FileTags& tags) {
  // There is no pictures flag here: every picture in the list gets only the size check.
  for (const auto* pic : list) add_picture(tags, static_cast<int>(pic->type()), pic->mimeType(), pic->data());
}

// TagLib is shown only the items read here (kMp4TextKeys and the others in
// mp4_view.hpp, which the view keeps, "gnre" with "\251gen").
void read_mp4(TagLib::MP4::Tag& tag, FileTags& tags, bool pictures) {
  // The names as TagLib makes them of its own (Latin-1) names.
  const auto item_name = [](std::string_view name) { return TagLib::String(std::string(name)); };
  const auto& items = tag.itemMap();
  for (const auto& [name, key] : kMp4TextKeys) {
    auto it = items.find(item_name(name));
    if (it == items.end()) continue;
    const auto values = it->second.toStringList();
    // An item that holds no strings is still recorded under its key, with no value.
    if (values.isEmpty()) tags.items.push_back({key, std::nullopt});
    for (const auto& value : values) add_text(tags, key, value);
  }
  for (const auto& [name, number, total] : kMp4PairKeys) {
    auto it = items.find(item_name(name));
    if (it == items.end()) continue;
    const auto pair = it->second.toIntPair();
    // Zero or negative halves are left out: a pair of 5 and 0 gives only the number "5".
    if (pair.first > 0) tags.items.push_back({number, std::to_string(pair.first)});
    if (pair.second > 0) tags.items.push_back({total, std::to_string(pair.second)});
  }
  if (auto it = items.find(item_name(kMp4CompilationItem)); it != items.end()) {
    // The flag is turned into "1" or "0" text.
    tags.items.push_back({TagKey::Compilation, it->second.toBool() ? "1" : "0"});
  }
  if (!pictures) return;
  if (auto it = items.find(item_name(kMp4CoverItem)); it != items.end()) {
    for (const auto& art : it->second.toCoverArtList()) {
      TagLib::String mime;
      // A format not listed leaves the MIME type empty, but the picture is still added.
      switch (art.format()) {
        case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
        case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
        case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
        case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
        default: break;
      }
      // MP4 covers carry no picture type; they stand for the front cover.
      add_picture(tags, 3, mime, art.data());
    }
  }
}

}  // namespace sonavel::track::tags
