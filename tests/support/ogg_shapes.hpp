#pragma once
// Ogg Vorbis and Opus files whose comments take many sizes: a handful of fields or
// thousands, values of a few bytes or of several pages. ffmpeg makes the audio, TagLib
// writes the comment and lays it out in pages; a shape may then have bytes of its
// comment changed in place (its pages and their checksums kept whole).
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace sonavel::testing {

struct OggShape {
  std::string name;  // what the comment holds and what was changed in it
  std::string bytes;
};

// A shape of `format` ("ogg" or "opus") drawn by `rng`.
OggShape random_ogg_shape(std::mt19937& rng, const std::string& format);

// Where the bytes of the file's second packet (the comment) lie in `ogg`, in order:
// one offset per byte. Empty when the pages cannot be followed.
std::vector<std::size_t> comment_packet_offsets(const std::string& ogg);

// Sets the checksum of every page of `ogg` to what its bytes give.
void fix_ogg_checksums(std::string& ogg);

}  // namespace sonavel::testing
