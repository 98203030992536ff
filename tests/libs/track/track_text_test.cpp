// What a track keeps of the text its tag holds, read from real files: a value cut
// before the character that would cross 4,096 bytes, a list cut at 256 entries, a
// track's text cut at 16,384 bytes in all, real long values kept whole, and one log
// line for a file that was cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/track/track.hpp"
#include "support/audio_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr std::string_view TRACK_TARGET = "sonavel::libs::track";
constexpr std::size_t VALUE_BYTES = 4096;

Track read(const fs::path& file, const Fields& fields) {
  testing::make_audio(file);
  testing::write_raw_fields(file, fields);
  auto track = get_track_from_file(file);
  if (!track) throw std::runtime_error(track.error().display());
  return *track;
}

std::string a(std::size_t n) { return std::string(n, 'a'); }

std::string tail(const std::string& s) { return s.substr(s.size() - std::min<std::size_t>(s.size(), 8)); }

std::size_t text_bytes(const Track& t) {
  std::size_t n = t.title.size() + t.album.size() + t.album_artist.size();
  for (const auto& s : t.artists) n += s.size();
  for (const auto& s : t.genres) n += s.size();
  return n;
}

// A title in a UTF-8 text frame of an MP3; the character that would cross the cut is
// left out whole.
TEST(TrackText, ValuesAreCutBeforeTheCharacterThatCrossesTheCut) {
  TempDir dir;
  struct Case {
    std::string name, title, kept;
  };
  const Case cases[] = {
      {"ASCII over", a(5000), a(4096)},
      {"ASCII at the cap", a(4096), a(4096)},
      {"ASCII one over", a(4097), a(4096)},
      {"2-byte across", a(4095) + "\xc3\xa9" + "zz", a(4095)},
      {"2-byte ending at the cap", a(4094) + "\xc3\xa9" + "z", a(4094) + "\xc3\xa9"},
      {"3-byte, two bytes over", a(4094) + "\xe2\x82\xac" + "z", a(4094)},
      {"3-byte, one byte over", a(4095) + "\xe2\x82\xac", a(4095)},
      {"4-byte, one byte over", a(4093) + "\xf0\x9d\x84\x9e" + "z", a(4093)},
      {"4-byte, three bytes over", a(4095) + "\xf0\x9d\x84\x9e", a(4095)},
      {"4-byte ending at the cap", a(4092) + "\xf0\x9d\x84\x9e" + "z", a(4092) + "\xf0\x9d\x84\x9e"},
      {"4-byte characters only", [] {
         std::string s;
         for (int i = 0; i < 1100; ++i) s += "\xf0\x9f\x8e\xb5";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xf0\x9f\x8e\xb5";
         return s;
       }()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    LogCapture log;
    const auto track = read(dir / (std::to_string(i) + ".mp3"), {{"TIT2", {cases[i].title}}});
    // Compared whole, shown by their ends: the texts run to thousands of bytes.
    EXPECT_EQ(track.title.size(), cases[i].kept.size());
    EXPECT_TRUE(track.title == cases[i].kept) << "ends in " << ::testing::PrintToString(tail(track.title));
    EXPECT_EQ(log.messages(TRACK_TARGET).size(), cases[i].title == cases[i].kept ? 0u : 1u);
  }
}

// Every value and list of a track, in a Vorbis comment: lists stop at 256 entries,
// and once the single values have taken their share, at the entry that would take
// the track past 16,384 bytes.
TEST(TrackText, ListsAreCutAtACountAndATrackAtItsSum) {
  TempDir dir;
  std::vector<std::string> singers, genres;
  for (int i = 1; i <= 300; ++i) singers.push_back("Singer " + std::to_string(i));
  for (int i = 1; i <= 300; ++i) genres.push_back("Genre " + std::to_string(i));
  auto track = read(dir / "choir.ogg", {{"TITLE", {"Choir"}}, {"ARTIST", singers}, {"GENRE", genres}});
  ASSERT_EQ(track.artists.size(), 256u);
  EXPECT_EQ(track.artists.front(), "Singer 1");
  EXPECT_EQ(track.artists.back(), "Singer 256");
  ASSERT_EQ(track.genres.size(), 256u);
  EXPECT_EQ(track.genres.back(), "Genre 256");

  // No artist item, 300 album artists: the fallback list is cut the same way.
  track = read(dir / "fallback.ogg", {{"ALBUMARTIST", singers}});
  EXPECT_EQ(track.artists.size(), 256u);
  EXPECT_EQ(track.album_artist, "Singer 1");

  // Three values of 5,000 bytes keep 4,096 each; of ten artists of 1,000 bytes the
  // four that fit the 4,096 bytes left are kept, then a genre small enough to fit.
  const std::vector<std::string> long_artists(10, std::string(1000, 'r'));
  track = read(dir / "sum.ogg", {{"TITLE", {std::string(5000, 't')}},
                                 {"ALBUM", {std::string(5000, 'l')}},
                                 {"ALBUMARTIST", {std::string(5000, 'b')}},
                                 {"ARTIST", long_artists},
                                 {"GENRE", {"Rock", std::string(100, 'g')}}});
  EXPECT_TRUE(track.title == std::string(4096, 't')) << track.title.size();
  EXPECT_TRUE(track.album == std::string(4096, 'l')) << track.album.size();
  EXPECT_TRUE(track.album_artist == std::string(4096, 'b')) << track.album_artist.size();
  EXPECT_EQ(track.artists.size(), 4u);
  EXPECT_TRUE(track.artists == std::vector<std::string>(4, std::string(1000, 'r')));
  EXPECT_EQ(track.genres, std::vector<std::string>{"Rock"});
  EXPECT_EQ(text_bytes(track), 16384u - 92);

  // The single values at their longest leave room for the first artist at its longest.
  track = read(dir / "first.ogg", {{"TITLE", {std::string(5000, 't')}},
                                   {"ALBUM", {std::string(5000, 'l')}},
                                   {"ALBUMARTIST", {std::string(5000, 'b')}},
                                   {"ARTIST", {std::string(5000, 'r'), "Second"}}});
  EXPECT_TRUE(track.artists == std::vector<std::string>{std::string(4096, 'r')}) << track.artists.size();
  EXPECT_EQ(text_bytes(track), 16384u);
}

// Real long values: a CJK title of 500 characters (1,500 bytes), the credits of a
// charity single, a classical title. Nothing is cut and nothing is logged.
TEST(TrackText, RealLongValuesAreKeptWhole) {
  TempDir dir;
  std::string cjk;
  for (char32_t c = 0x4E00; c < 0x4E00 + 500; ++c) {
    cjk += static_cast<char>(0xE0 | (c >> 12));
    cjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(cjk.size(), 1500u);
  std::vector<std::string> singers;
  for (int i = 1; i <= 80; ++i) singers.push_back("Singer Number " + std::to_string(i) + " and the Choir");
  const std::string classical =
      "Symphony No. 9 in D minor, Op. 125 \"Choral\": IV. Presto – Allegro assai – Allegro assai vivace "
      "(alla marcia) – Andante maestoso – Adagio ma non troppo, ma divoto – Allegro energico, sempre ben "
      "marcato – Allegro ma non tanto – Prestissimo (Ode an die Freude, text by Friedrich Schiller)";
  for (const std::string ext : {"mp3", "ogg"}) {
    SCOPED_TRACE(ext);
    LogCapture log;
    const bool id3 = ext == "mp3";
    const auto track = read(dir / ("real." + ext), {{id3 ? "TIT2" : "TITLE", {cjk}},
                                                    {id3 ? "TALB" : "ALBUM", {classical}},
                                                    {id3 ? "TPE1" : "ARTIST", singers}});
    EXPECT_EQ(track.title, cjk);
    EXPECT_EQ(track.album, classical);
    EXPECT_EQ(track.artists, singers);
    EXPECT_TRUE(log.messages(TRACK_TARGET).empty());
  }
}

// One warning for a file however many of its values were cut, with the path quoted
// (the capture keeps what the program's log keeps: info and above for this target).
TEST(TrackText, ACutFileIsLoggedOnce) {
  TempDir dir;
  LogCapture log;
  const auto file = dir / "long \"tags\".flac";
  read(file, {{"TITLE", {a(VALUE_BYTES + 1)}}, {"ALBUM", {a(VALUE_BYTES + 1)}}, {"GENRE", std::vector<std::string>(300, "x")}});
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, shell::log::Level::Warn);
  EXPECT_EQ(entries[0].target, TRACK_TARGET);
  EXPECT_EQ(entries[0].message, "Tag text cut for file \"" + dir.path().string() +
                                    "/long \\\"tags\\\".flac\": a track keeps at most 4096 bytes a value, 256 values "
                                    "a list and 16384 bytes in all");
}

}  // namespace
}  // namespace sonavel
