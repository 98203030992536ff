#pragma once
// Tag access shared by the track reader and the cover lookup: opens an audio file
// with the TagLib file type its extension names and turns the file type's primary
// tag into a flat list of generic items, in tag order.
#include <cstdint>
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
  // Without pictures the reader steps over ID3v2 picture frames, FLAC picture blocks,
  // a Vorbis comment's picture fields and MP4 covers without reading them. With
  // pictures, one over shell::kMaxPictureBytes is neither read nor given: no picture
  // comes out bigger than that.
  bool pictures = false;
};

// What the tags of one file may make the reader hold: the blocks it reads whole (an
// ID3v2 tag, FLAC metadata blocks, MP4 atoms, Ogg pages). A file that needs more
// fails as an unreadable file does, judged before the block is read.
inline constexpr std::uint64_t kTagBytesPerFile = 256ull << 20;
// What all readers together may hold of such blocks. A reader's first
// kTagBytesUnpooled are its own; a file that needs more takes the rest of its
// per-file share from this pool first, waiting for it while other large files are
// read (a small file never waits). So at most two large files are read at once, and
// all readers hold at most kTagBytesInFlight plus kTagBytesUnpooled each.
inline constexpr std::uint64_t kTagBytesInFlight = 512ull << 20;
inline constexpr std::uint64_t kTagBytesUnpooled = 8ull << 20;

// The most of kTagBytesInFlight taken at once since the last reset (for tests).
std::uint64_t tag_bytes_pooled_peak();
void reset_tag_bytes_pooled_peak();

// The file type's lower-cased extension when the reader knows it ("mp3" ... "flac").
std::optional<std::string> known_file_type(const std::filesystem::path& path);

// Reads the file's primary tag (and, as asked, its duration and pictures). Fails
// with a TagReader error when the file type is unknown, the file cannot be opened
// or read, or the reader cannot make sense of it.
Result<FileTags> read_file_tags(const std::filesystem::path& path, ReadOptions options);

}  // namespace sonavel::track
