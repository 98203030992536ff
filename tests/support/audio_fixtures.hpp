#pragma once
// Audio fixtures made at test time: short sine tones encoded by ffmpeg (each format
// encoded once per process, then copied) and tagged with TagLib.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::testing {

// Writes a tone of `seconds` to `dest`, encoded as its extension says: mp3, aac
// (ADTS), m4a, 3gp, wav, ogg (Vorbis), opus, flac or weba (WebM Opus). Parent
// folders are created. Returns `dest`.
std::filesystem::path make_audio(const std::filesystem::path& dest, double seconds = 1.0);
// Same, with the bytes of another format: make_audio_as("x.mp3", "flac").
std::filesystem::path make_audio_as(const std::filesystem::path& dest, const std::string& format, double seconds = 1.0);

// Tag kinds the helpers can write.
enum class TagKind {
  Primary,  // the kind the file type reads: ID3v2.4 (mp3, aac, wav), Vorbis comments, MP4 atoms
  ID3v1,
  ID3v23,
  ID3v24,
  APE,
  Xiph,
  MP4,
  RiffInfo,
};

struct TagValues {
  // (Defaults given, so that a designated list may leave any of them out.)
  std::optional<std::string> title{}, album{}, album_artist{}, date{}, track{}, disc{}, compilation{};
  std::vector<std::string> artists{}, genres{};
};

struct PictureSpec {
  int type = 3;  // ID3v2 picture type
  std::string mime = "image/jpeg";
  std::string data;
};

// Writes a tag of `kind` holding `values` (replacing a tag of that kind).
void write_tags(const std::filesystem::path& file, const TagValues& values, TagKind kind = TagKind::Primary);
// Writes raw fields into the file's primary tag: ID3v2 text frames ("TPE1" with several
// values is one frame holding them all), Vorbis comment fields or MP4 string items
// ("\251nam"). Fields already there stay.
void write_raw_fields(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::vector<std::string>>>& fields);
// Adds pictures to the file's primary tag (ID3v2 APIC, FLAC picture blocks, Vorbis
// METADATA_BLOCK_PICTURE, MP4 covr).
void add_pictures(const std::filesystem::path& file, const std::vector<PictureSpec>& pictures);

// A tiny image ("png", "jpg", "bmp", "gif") made by ffmpeg, cached per process.
std::string make_image(const std::string& format);

// Runs a shell command; throws when it fails.
void run_command(const std::string& command);

}  // namespace sonavel::testing

#include <cstdint>
#include <string_view>

namespace sonavel::testing {

// Part of a file made by `write_sparse`: bytes, then a hole of `hole` zero bytes that
// takes no room on disk.
struct SparsePiece {
  std::string bytes;
  std::uint64_t hole = 0;
};
// Writes the pieces one after another, then the bytes of the file `tail` if given.
void write_sparse(const std::filesystem::path& dest, const std::vector<SparsePiece>& pieces,
                  const std::filesystem::path& tail = {});
// An ID3v2 tag header of `version` (2, 3 or 4) declaring `size` bytes after it.
std::string id3_tag_header(int version, unsigned char flags, std::uint32_t size);
// An ID3v2 frame of `version` (2, 3 or 4): its header (declaring `declared` bytes, or
// the body's size when 0) and `body`.
std::string id3_frame(std::string_view id, std::string_view body, int version, std::uint32_t declared = 0);
// The bytes of a FLAC file up to its audio: "fLaC" and every metadata block, the last
// one no longer marked the last (so that more blocks may follow).
std::string flac_metadata(const std::filesystem::path& flac);

}  // namespace sonavel::testing

namespace sonavel::testing {

// A 2 s FLAC titled `title` with 64 picture blocks of 16 MiB of zeros that take no
// room on disk (1 GiB in all).
std::filesystem::path make_sparse_flac(const std::filesystem::path& dest, const std::string& title);
// A 2 s MP3 whose ID3v2 tag of `version` and `flags` declares `declared` bytes: a
// title frame, then zeros that take no room on disk.
std::filesystem::path make_sparse_id3(const std::filesystem::path& dest, const std::string& title,
                                      std::uint32_t declared, int version = 4, unsigned char flags = 0);

}  // namespace sonavel::testing

namespace sonavel::testing {

// `prefix` and `n` zero bytes, deflated as one zlib stream (made in pieces, never held whole).
std::string deflated_zeros(std::uint64_t n, std::string_view prefix = {});
// `bytes` deflated as one zlib stream.
std::string deflated(std::string_view bytes);
// `bytes` unsynchronised as an ID3v2 writer does: a zero after each 0xFF.
std::string unsynchronised(std::string_view bytes);
// An ID3v2 frame of `version` (3 or 4) flagged compressed: its header, the size it
// declares once inflated (3: four plain bytes; 4: a data-length indicator, flagged
// too), and `stream`, a zlib stream. `frame_flags` is or-ed into the format flags.
std::string id3_compressed_frame(std::string_view id, std::string_view stream, std::uint32_t inflated_size,
                                 int version, unsigned char frame_flags = 0);

}  // namespace sonavel::testing
