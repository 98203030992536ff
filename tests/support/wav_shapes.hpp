#pragma once
// WAV files laid out chunk by chunk in the ways writers leave them: odd chunks with and
// without their pad byte, empty and repeated chunks, LIST/INFO and unknown chunks
// between, the ID3v2 tag in an `id3 ` or `ID3 ` chunk. The audio is made by sox and
// the tags by TagLib, once per process.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace sonavel::testing {

struct WavChunk {
  std::string name;
  std::string body;
  bool pad = true;  // an odd body is followed by its pad byte
};

// "RIFF", its size, "WAVE" and the chunks.
std::string riff_wave(const std::vector<WavChunk>& chunks);

// The bodies of the chunks ordinary writers make.
struct WavParts {
  std::string fmt8, data8;    // 8-bit mono, 8001 samples: an odd data chunk
  std::string fmt24, data24;  // 24-bit mono, 8001 samples: odd too
  std::string fmt16, data16;  // 16-bit mono, 8000 samples
  std::string info;           // a LIST chunk's body: INFO with a title
};
const WavParts& wav_parts();

// An ID3v2.4 tag whose frames TagLib makes: a title, an artist, an album and, when
// `picture` is not 0, a front cover of that many bytes; then `padding` zero bytes.
std::string id3v2_tag(const std::string& title, std::size_t picture, std::size_t padding);

struct WavShape {
  std::string name;  // the layout, chunk by chunk
  std::vector<WavChunk> chunks;
  std::string bytes() const { return riff_wave(chunks); }
};

// A layout drawn by `rng`: the format's `fmt `, `data` (odd for 8- and 24-bit mono) and
// `id3 ` chunks in some order, with or without pad bytes, maybe an empty `data` or
// `fmt ` (or `fact`) before the real one, a `fact`, repeated chunks, LIST/INFO and unknown chunks
// between, and tags of many sizes.
WavShape random_wav_shape(std::mt19937& rng);

}  // namespace sonavel::testing
