#pragma once
// Ogg and FLAC files laid out byte by byte for the tag reader's tests: the header
// packets or metadata blocks of a real file, a Vorbis comment of the test's choosing,
// pages cut where the test says, and comments too large to hold made as they are
// written. Written from the Ogg and FLAC formats as their documents give them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonavel::testing {

// The bytes of a packet or block, made as they are written: `fill` writes the `n`
// bytes from `offset` into `out`.
struct StreamedBytes {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;

  static StreamedBytes of(std::string bytes);
  // `head`, then `repeat` `count` times.
  static StreamedBytes repeated(std::string head, std::string repeat, std::uint64_t count);
};

// A Vorbis comment: the vendor string, the field count and each field, with their
// lengths. `count` stands in the count's place when given.
std::string xiph_comment(const std::vector<std::string>& fields, const std::string& vendor = "test",
                         std::int64_t count = -1);
// The comment's first `fields`, then the field `repeat` `n` times (not held: a comment of
// millions of fields).
StreamedBytes xiph_comment_repeated(const std::vector<std::string>& fields, const std::string& repeat,
                                    std::uint64_t n);

// A well-formed Ogg file cut where a test changes it: its first packets (identification,
// comment and, for Vorbis, setup) and the pages after them, as they are.
struct OggParts {
  std::vector<std::string> headers;
  std::string rest;
};
OggParts ogg_parts(const std::filesystem::path& file, int header_packets);

// Where pages end: at most `segments` lacing values a page (1 to 255), and a page ends
// after each packet whose index is in `page_ends`. The first page carries the
// position `first_granule`, the others `granule`, and the last one the end-of-stream
// flag when `eos`.
struct OggLayout {
  int segments = 255;
  std::vector<int> page_ends = {};
  std::int64_t first_granule = 0;
  std::int64_t granule = 0;
  bool eos = false;
};

// Ogg pages holding `packets` as `layout` says (with their checksums), one stream.
// The pages' bytes go to `out` as they are made.
void write_ogg_pages(std::ostream& out, const std::vector<StreamedBytes>& packets, const OggLayout& layout,
                     std::uint32_t serial = 0x50e1, std::uint32_t first_sequence = 0);
// A file: `before`, the pages of `packets`, then `after`.
std::filesystem::path write_ogg(const std::filesystem::path& dest, const std::vector<StreamedBytes>& packets,
                                const OggLayout& layout, const std::string& after, const std::string& before = {});

// A FLAC file cut where a test changes it: its STREAMINFO block's data and the audio
// frames after the metadata.
struct FlacParts {
  std::string streaminfo;
  std::string audio;
};
FlacParts flac_parts(const std::filesystem::path& file);
// A metadata block: its header (type, last flag, 24-bit length) and data.
std::string flac_block(int type, const std::string& data, bool last = false);
// A file: "fLaC", the blocks (whole, headers included) and `audio`; the block given as
// streamed bytes stands at `streamed_at` among them, with a header of `streamed_type`.
std::filesystem::path write_flac(const std::filesystem::path& dest, const std::vector<std::string>& blocks,
                                 const std::string& audio, const StreamedBytes* streamed = nullptr,
                                 std::size_t streamed_at = 0, int streamed_type = 4, bool streamed_last = false);

}  // namespace sonavel::testing
