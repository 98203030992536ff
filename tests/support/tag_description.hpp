#pragma once
// The reader's read in the form TagLib's read is compared by (support/taglib_oracle.hpp),
// and what the reader is to give of a file where TagLib alone gives a read.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "libs/track/tag_reader.hpp"
#include "shell/asset_scope.hpp"
#include "support/taglib_oracle.hpp"

namespace sonavel::testing {

inline Field field_of(track::TagKey key) {
  using track::TagKey;
  switch (key) {
    case TagKey::Title: return Field::Title;
    case TagKey::Album: return Field::Album;
    case TagKey::Artist: return Field::Artist;
    case TagKey::AlbumArtist: return Field::AlbumArtist;
    case TagKey::Genre: return Field::Genre;
    case TagKey::RecordingDate: return Field::Date;
    case TagKey::Year: return Field::Year;
    case TagKey::TrackNumber: return Field::TrackNumber;
    case TagKey::TrackTotal: return Field::TrackTotal;
    case TagKey::DiscNumber: return Field::DiscNumber;
    case TagKey::DiscTotal: return Field::DiscTotal;
    case TagKey::Compilation: return Field::Compilation;
  }
  return Field::Title;
}

// The first value of `key` in a read (nullopt also when it is not text).
inline std::optional<std::string> first_text(const track::FileTags& tags, track::TagKey key) {
  for (const auto& item : tags.items) {
    if (item.key == key) return item.text;
  }
  return std::nullopt;
}

inline TagRead described(const Result<track::FileTags>& tags) {
  TagRead out;
  if (!tags) {
    out.failure = tags.error().display();
    return out;
  }
  out.has_tag = tags->has_primary_tag;
  for (const auto& item : tags->items) out.fields[field_of(item.key)].push_back(item.text);
  for (const auto& p : tags->pictures) out.pictures.push_back(digest_of(p.type, p.mime, p.data));
  out.duration_ms = std::llround(tags->duration_seconds * 1000);
  return out;
}

// What the reader is to give of `file` (read with or without `pictures`) where TagLib
// alone reads `taglib`: the same, but for what the reader does on purpose:
// - pictures are read only when asked for, and none bigger than shell::kMaxPictureBytes;
// - an MP3 or AAC file is read only when its first bytes are an ID3v2 tag, the only
//   place its primary tag may stand: else nothing is read (no tag, no duration), where
//   TagLib looks further in.
// More are judged by tests of their own and never met by files compared with TagLib:
// a file whose tags need more than track::kTagBytesPerFile is refused, a tag of more
// values than any real one holds is cut, and an MP4 file whose atoms nest deeper or
// are more than any real file's is refused.
inline TagRead as_the_reader_reads(TagRead taglib, const std::filesystem::path& file, bool pictures) {
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp3" || ext == ".aac") {
    char head[3] = {};
    std::ifstream(file, std::ios::binary).read(head, 3);
    if (std::string(head, 3) != "ID3") return TagRead{};
  }
  if (taglib.failure) return taglib;
  std::erase_if(taglib.pictures, [&](const PictureDigest& p) { return !pictures || p.size > shell::kMaxPictureBytes; });
  return taglib;
}

// How the reader's reads of `file`, without and with pictures, differ from what it is
// to give by TagLib's read: "" when they agree.
inline std::string disagreement_with_taglib(const std::filesystem::path& file) {
  const TagRead taglib = taglib_reads(file);
  std::string out;
  for (const bool pictures : {false, true}) {
    const TagRead ours = described(track::read_file_tags(file, {.properties = true, .pictures = pictures}));
    const TagRead expected = as_the_reader_reads(taglib, file, pictures);
    if (ours == expected) continue;
    out += std::string(pictures ? "with" : "without") + " pictures, the reader gives:\n" + ours.text() +
           (ours.failure ? "(" + *ours.failure + ")\n" : "") + "where TagLib gives:\n" + expected.text() +
           (expected.failure ? "(" + *expected.failure + ")\n" : "");
  }
  return out;
}

}  // namespace sonavel::testing
