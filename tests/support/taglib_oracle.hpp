#pragma once
// What TagLib alone reads of a file, for tests that judge the program's tag reader by
// it: TagLib's own file class for the extension, opened on the path with TagLib's own
// stream, and a mapping of the few fields a track is made of written here from
// TagLib's API. Nothing here comes from the reader, and none of its rules (caps,
// budgets) are known here: a test that expects the reader to differ says so itself.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::testing {

// A picture known by its bytes.
struct PictureDigest {
  int type = 0;  // ID3v2 picture type
  std::string mime;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // FNV-1a of the bytes
};
PictureDigest digest_of(int type, std::string mime, std::string_view bytes);

// The fields a track is made of, whatever the tag format.
enum class Field {
  Title,
  Album,
  Artist,
  AlbumArtist,
  Genre,
  Date,  // recording date
  Year,
  TrackNumber,
  TrackTotal,
  DiscNumber,
  DiscTotal,
  Compilation,
};

// What one read of a file gave, in a form any two reads are compared by.
struct TagRead {
  std::optional<std::string> failure;  // the read failed, and why (the why is not compared)
  bool has_tag = false;                // the file type's primary tag was found
  // The values of each field in tag order; nullopt: a value that is not text.
  std::map<Field, std::vector<std::optional<std::string>>> fields;
  std::vector<PictureDigest> pictures;  // in the order the file holds them
  std::int64_t duration_ms = 0;

  // One line a field and a picture; a failure is "failed", whatever its reason.
  std::string text() const;
  bool operator==(const TagRead& other) const { return text() == other.text(); }
};

// Shown by its text where a test's assertion fails.
inline void PrintTo(const TagRead& read, std::ostream* out) {
  *out << "\n" << read.text() << (read.failure ? "(" + *read.failure + ")\n" : "");
}

// Reads `file` with TagLib by its lower-cased extension: mp3 and aac as MPEG (TagLib
// reads no ADTS stream: an AAC's duration is its ADTS frames counted here, from where
// TagLib says its ID3v2 tag ends), m4a and 3gp as MP4, wav as RIFF WAVE (its ID3v2
// tag), ogg as Vorbis, opus as Opus, flac as FLAC (its Xiph comment, and the pictures
// of the file, then those of the comment).
TagRead taglib_reads(const std::filesystem::path& file);
// The same read of the file's bytes held in memory, where a seek lands wherever it is
// sent: TagLib's file stream stays where it was when the file system refuses an
// offset (16 TiB and past, on ext4), and reads on from there.
TagRead taglib_reads_from_memory(const std::filesystem::path& file);

}  // namespace sonavel::testing
