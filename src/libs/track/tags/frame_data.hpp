#pragma once
// What TagLib hands an ID3v2 frame, worked out before TagLib reads it: a tag's data
// unsynchronised as a whole, decoded; a frame's data-length indicator; a compressed
// frame inflated as far as it may go; the values a text frame splits into.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "libs/track/tags/source_file.hpp"

namespace sonavel::track::tags {

// A tag's data unsynchronised as a whole (before 2.4), read decoded as TagLib decodes
// it (ID3v2::SynchData::decode: a zero after 0xFF is dropped) without holding it
// whole: the reader decodes the file block by block as it moves forward, and starts
// again from the beginning when asked for bytes behind it.
struct Unsynced {
  Unsynced(SourceFile* f, long from, long n) : file(f), start(from), length(n) {}
  SourceFile* file;
  long start, length;  // of the encoded bytes, in the file
  long raw = 0;        // encoded bytes decoded so far
  long pos = 0;        // where `block` lies in the decoded data
  std::string block;
  bool after_ff = false;

  // Decodes `piece` onto `out`, or only counts what it decodes to when `out` is null.
  long decode(std::string_view piece, std::string* out);
  // Decodes the next block of the file into `block` (or only counts it); false at the end.
  bool next_block(bool count_only = false);
  // The decoded bytes from `from`, at most `n`.
  std::string read(long from, long n);
  // The decoded bytes from `from`, `n` of them, when the block held now holds them all.
  std::optional<std::string_view> held(long from, long n) const {
    if (from < pos || from + n > pos + static_cast<long>(block.size())) return std::nullopt;
    return std::string_view(block).substr(static_cast<std::size_t>(from - pos), static_cast<std::size_t>(n));
  }
  // The decoded data's size (a pass over it all; the reader is left at its start).
  long size();
};

// A frame's data unsynchronised on its own (2.4), decoded as TagLib decodes it.
std::string decode_unsynchronised(std::string_view encoded);

// The size a frame's data-length indicator (four syncsafe bytes) gives, as TagLib reads it.
std::uint32_t length_indicator(std::string_view indicator);

// Inflates a compressed ID3v2 frame's data as TagLib does (one zlib stream, to its end
// or to the end of what it is fed; a broken stream gives nothing), fed in pieces and
// keeping at most `cap` bytes: past that the frame is not kept. One judge serves a
// walk's frames one after another: its zlib state is made for the first, and reset for
// each after it.
class InflateJudge {
 public:
  InflateJudge() = default;
  ~InflateJudge() {
    if (made_) inflateEnd(&z_);
  }
  InflateJudge(const InflateJudge&) = delete;
  InflateJudge& operator=(const InflateJudge&) = delete;

  // Starts the judgement of a new frame's stream.
  InflateJudge& start(long cap);
  // False once the judgement is made (the stream ended, broke or went over the cap).
  bool feed(std::string_view piece);
  // The bytes inflated to reach the judgement.
  long inflated() const { return inflated_; }
  bool over_cap() const { return inflated_ > cap_; }
  // What TagLib gives the frame: what was inflated, or nothing when the stream broke.
  std::string take_output() { return failed_ ? std::string() : std::move(out_); }

 private:
  bool done() const { return failed_ || ended_ || inflated_ > cap_; }

  z_stream z_{};
  bool made_ = false;  // the zlib state
  long cap_ = 0;
  bool failed_ = true;
  bool ended_ = false;
  long inflated_ = 0;
  std::string out_;
  char scratch_[16384];
};

// The values TagLib splits a text frame's body into (its delimiters, plus one).
class TextValueCount {
 public:
  void feed(std::string_view piece);
  long values() const { return values_; }
  // UTF-16, two bytes a character (known once the encoding byte is fed).
  bool wide() const { return wide_; }

 private:
  long index_ = 0;
  long values_ = 1;
  bool wide_ = false;
  bool zero_before_ = false;
};

}  // namespace sonavel::track::tags
