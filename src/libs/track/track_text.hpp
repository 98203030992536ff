#pragma once
// What a track keeps of the text its tag holds.
//
// A tag may hold far more text than any real one: a compressed ID3v2 frame of 4 KB
// inflates to a title of 1 MiB, and a Vorbis comment may list an artist a million
// times. Everything after the read (the library database, every track list the page
// asks for, the web process that lays them out) pays for such text again and again,
// so a track takes only as much as real tags hold, and the rest is cut once, here.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::track {

// The longest title, album, artist or genre a track keeps, in bytes of UTF-8. Real
// values stay far below it: long classical titles ("Symphony No. 9 in D minor, Op.
// 125: IV. Presto – Allegro assai ...", with movement, catalogue number and
// performers) run to a few hundred characters, and a CJK title of 500 characters is
// 1,500 bytes. 4 KiB keeps 4,096 ASCII or 1,365 CJK characters whole.
inline constexpr std::size_t kMaxValueBytes = 4096;
// The most entries of a value list (artists, genres) a track keeps. Charity singles
// credit every singer one by one, some 40 to 80 of them; no real tag lists hundreds.
inline constexpr std::size_t kMaxListValues = 256;
// The most text of one track in all: title, album, album artist, artists and genres
// together. A track of a real tag holds a few hundred bytes of it, one with 80
// credited singers a couple of KB.
inline constexpr std::size_t kMaxTrackTextBytes = 16384;
// The three single values at their longest still leave room for one artist at its
// longest, so a track always keeps its first artist.
static_assert(kMaxTrackTextBytes >= 4 * kMaxValueBytes);

// Takes a track's texts one after another within the bounds above, and tells whether
// any of them had to be cut. The texts taken first are the ones kept whole first.
class TrackText {
 public:
  // `text` cut to kMaxValueBytes (before a UTF-8 sequence rather than inside it).
  std::string value(std::string_view text);
  // `texts` in order, each cut as `value` cuts it, up to kMaxListValues entries and
  // while the track's text stays within kMaxTrackTextBytes; the entries after those
  // are left out.
  std::vector<std::string> list(const std::vector<std::string_view>& texts);
  // Whether a value or list was cut.
  bool cut() const { return cut_; }

 private:
  std::size_t left_ = kMaxTrackTextBytes;
  bool cut_ = false;
};

}  // namespace sonavel::track
