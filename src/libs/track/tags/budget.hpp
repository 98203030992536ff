#pragma once
// What the tags of one file may make the reader hold (kTagBytesPerFile, counted before
// a block is read), and the pool that readers of large tags share (kTagBytesInFlight).
// The walks' own limits on what a real tag holds are here too.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "libs/track/tag_reader.hpp"

namespace sonavel::track::tags {

// Real tags hold a few hundred frames or blocks; a file with more than this many is
// too large to read, whatever their bytes.
inline constexpr long MAX_TAG_PARTS = 100'000;
// What an ID3v2 frame flagged compressed may inflate to, pictures aside: real text,
// comments and lyrics are far smaller.
inline constexpr long MAX_INFLATED_FRAME = 1L << 20;
// TagLib makes a string and a list entry (some 170 bytes) of every value a text frame
// or a comment holds, however short. Real tags hold a few dozen values, a few hundred
// at most; a tag's text frames holding more than this many in all, or a comment of
// more fields, is cut at this many.
inline constexpr long MAX_TAG_VALUES = 10'000;
// What reading text values makes beside the bytes TagLib read: a wide string of each
// value (four bytes a character), the pieces TagLib splits them into, the value in
// UTF-8 and the item made of it, and a list entry for each value, however short (some
// 200 bytes). Measured on TagLib 1.13: a text of one-byte characters (Latin-1, or
// UTF-8 of ASCII) holds some 9 times its bytes at the peak, a UTF-16 text some 4.6
// times.
inline constexpr long NARROW_TEXT_FACTOR = 9;
inline constexpr long WIDE_TEXT_FACTOR = 5;
inline constexpr long BYTES_PER_VALUE = 200;

// The error text of a file whose tags need more than their budget.
std::string too_large_text();

// The pool of kTagBytesInFlight that readers of large tags share.
class TagBytePool {
 public:
  void acquire(std::uint64_t n);
  void release(std::uint64_t n);
  std::uint64_t peak();
  void reset_peak();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

TagBytePool& tag_byte_pool();

// One file's budget: what its read may hold, counted before it is read.
class TagBudget {
 public:
  TagBudget() = default;
  ~TagBudget();
  TagBudget(const TagBudget&) = delete;
  TagBudget& operator=(const TagBudget&) = delete;

  // Counts `length` bytes against the file's budget before they are read or made;
  // false (and the file too large) when they do not fit.
  bool hold(long length);
  // True once something was refused because the file's tags need more than the budget.
  bool too_large() const { return too_large_; }

 private:
  long held_ = 0;
  std::uint64_t pooled_ = 0;
  bool too_large_ = false;
};

}  // namespace sonavel::track::tags
