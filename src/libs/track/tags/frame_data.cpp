/*
 * Works out, piece by piece, the bytes TagLib would hand ID3v2 frames, so their size can be judged
 * before TagLib reads them. Unsynced decodes a tag's unsynchronisation one block at a time;
 * after_ff carries a 0xFF that ends one block into the next. It reads only forward and starts
 * again from the beginning when asked for earlier bytes. InflateJudge keeps one zlib state across
 * frames and stops at the stream's end, a failure or the cap. TextValueCount counts a text frame's
 * delimiters as its bytes arrive.
 */
#include "libs/track/tags/frame_data.hpp"

#include <cstring>

#include <taglib/id3v2synchdata.h>

#include "libs/track/tags/taglib_mirror.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "Unsynced and InflateJudge transcribe TagLib 1.13's ID3v2::SynchData::decode, zlib::decompress "
              "and Frame::fieldData, and TextValueCount its TextIdentificationFrame::parseFields: read them "
              "again in the new TagLib and change what differs, then this check");

long Unsynced::decode(std::string_view piece, std::string* out) {
  long kept = 0;
  // The previous piece ended in 0xFF, so a zero at the start of this piece is dropped: the pieces
  // "A\xFF" and "\0B" decode to "A\xFF" and "B".
  std::size_t i = after_ff && !piece.empty() && piece[0] == '\0' ? 1 : 0;
  after_ff = false;
  while (i < piece.size()) {
    const auto* ff = static_cast<const char*>(std::memchr(piece.data() + i, 0xFF, piece.size() - i));
    // stop lies one past the 0xFF, so the 0xFF is kept and only the byte after it is tested. For
    // "A\xFF\0B", stop is 2, the zero at 2 is skipped, and the result is "A\xFF" then "B", with 3
    // bytes kept.
    const std::size_t stop = ff != nullptr ? static_cast<std::size_t>(ff - piece.data()) + 1 : piece.size();
    if (out != nullptr) out->append(piece.data() + i, stop - i);
    kept += static_cast<long>(stop - i);
    i = stop;
    if (ff == nullptr) break;
    if (i == piece.size()) after_ff = true;
    else if (piece[i] == '\0') ++i;  // dropped
  }
  return kept;
}

bool Unsynced::next_block(bool count_only) {
  pos += static_cast<long>(block.size());
  block.clear();
  // A failed or empty read ends the data early, and later calls return false at once.
  if (raw >= length) return false;
  char piece[65536];
  const long n = file->read_at(start + raw, piece, static_cast<unsigned long>(std::min<long>(length - raw, sizeof piece)));
  if (n <= 0) {
    raw = length;
    return false;
  }
  raw += n;
  const long kept = decode(std::string_view(piece, static_cast<std::size_t>(n)), count_only ? nullptr : &block);
  // When only counting, block stays empty, so pos is advanced here by the decoded count instead.
  if (count_only) pos += kept;
  return true;
}

std::string Unsynced::read(long from, long n) {
  // Decoding only moves forward, so an earlier offset starts again from the tag's first encoded
  // byte.
  if (from < pos) {
    raw = pos = 0;
    block.clear();
    after_ff = false;
  }
  std::string out;
  while (n > 0) {
    const long end = pos + static_cast<long>(block.size());
    if (from >= end) {
      if (!next_block()) break;
      continue;
    }
    const long take = std::min(n, end - from);
    out.append(block, static_cast<std::size_t>(from - pos), static_cast<std::size_t>(take));
    from += take;
    n -= take;
  }
  return out;
}

long Unsynced::size() {
  raw = pos = 0;
  block.clear();
  after_ff = false;
  while (next_block(true)) {
  }
  // After the count block is empty and pos is 0, so the next read decodes from the start.
  const long total = pos;
  raw = pos = 0;
  after_ff = false;
  return total;
}

std::string decode_unsynchronised(std::string_view encoded) {
  const auto d = TagLib::ID3v2::SynchData::decode(TagLib::ByteVector(encoded.data(), static_cast<unsigned int>(encoded.size())));
  return std::string(d.data(), d.size());
}

std::uint32_t length_indicator(std::string_view indicator) {
  return TagLib::ID3v2::SynchData::toUInt(TagLib::ByteVector(indicator.data(), static_cast<unsigned int>(indicator.size())));
}

InflateJudge& InflateJudge::start(long cap) {
  cap_ = cap;
  if (!made_) {
    made_ = inflateInit(&z_) == Z_OK;
    failed_ = !made_;
  } else {
    failed_ = inflateReset(&z_) != Z_OK;
  }
  ended_ = false;
  inflated_ = 0;
  out_.clear();
  return *this;
}

bool InflateJudge::feed(std::string_view piece) {
  if (done()) return false;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z_.avail_in = static_cast<uInt>(piece.size());
  while (!done()) {
    z_.next_out = reinterpret_cast<Bytef*>(scratch_);
    z_.avail_out = sizeof scratch_;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const auto made = sizeof scratch_ - z_.avail_out;
    inflated_ += static_cast<long>(made);
    // Bytes past the cap are still counted in inflated_ but not stored; over_cap then tells the
    // caller to leave the frame out.
    if (inflated_ <= cap_) out_.append(scratch_, made);
    if (rc == Z_STREAM_END) ended_ = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) failed_ = true;
    // Both exits leave the judgement open; feed's result stays true until done() is reached.
    if (z_.avail_out != 0 && z_.avail_in == 0) break;  // wants more input
    if (made == 0 && rc != Z_STREAM_END) break;        // no progress
  }
  return !done();
}

void TextValueCount::feed(std::string_view piece) {
  for (const char c : piece) {
    if (index_ == 0) {
      // Byte 0 is the encoding: 0 (Latin-1) and 3 (UTF-8) are narrow, and any other value is taken
      // as UTF-16.
      wide_ = c != 0 && c != 3;  // Latin-1 and UTF-8 have one-byte delimiters
    } else if (!wide_) {
      values_ += c == '\0';
    } else {
      // Characters start at index 1, so an even index is a character's second byte. A zero there
      // after another zero is one delimiter, and values_ goes from 1 to 2.
      if (index_ % 2 == 0 && c == '\0' && zero_before_) ++values_;
      zero_before_ = c == '\0';
    }
    ++index_;
  }
}

}  // namespace sonavel::track::tags
