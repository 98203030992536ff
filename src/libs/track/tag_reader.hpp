#pragma once
// Tag access shared by the track reader and the cover lookup: opens an audio file
// with the TagLib file type its extension names and turns the file type's primary
// tag into a flat list of generic items, in tag order.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/error.hpp"

namespace sonavel::track {

// Generic tag keys, whatever the tag format.
enum class TagKey {
  Title,
  Album,
  Artist,
  AlbumArtist,
  Genre,
  RecordingDate,
  Year,
  TrackNumber,
  TrackTotal,
  DiscNumber,
  DiscTotal,
  Compilation,
};

struct TagItem {
  TagKey key;
  std::optional<std::string> text;  // nullopt: the value is binary, not text
};

struct Picture {
  int type = 0;      // ID3v2 picture type: 3 front cover, 18 illustration, 0 other ...
  std::string mime;  // as stored, may be empty
  std::string data;
};

struct FileTags {
  bool has_primary_tag = false;
  std::vector<TagItem> items;      // of the primary tag, in tag order
  std::vector<Picture> pictures;   // only when asked for
  double duration_seconds = 0;     // only when asked for
};

struct ReadOptions {
  bool properties = true;
  bool pictures = false;
};

// The file type's lower-cased extension when the reader knows it ("mp3" ... "flac").
std::optional<std::string> known_file_type(const std::filesystem::path& path);

// Reads the file's primary tag (and, as asked, its duration and pictures). Fails
// with a TagReader error when the file type is unknown, the file cannot be opened
// or read, or the reader cannot make sense of it.
Result<FileTags> read_file_tags(const std::filesystem::path& path, ReadOptions options);

}  // namespace sonavel::track
