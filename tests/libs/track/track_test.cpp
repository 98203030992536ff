/*
 * Tests that a track's id and metadata come out of audio files as expected. generate_track_id
 * turns the canonical path into a version-3 UUID, and get_track_from_file reads only each format's
 * primary tag, filling fallbacks where fields are missing. Failures return an AppError of a set
 * kind and log exactly one line under the track target. Fixture files are built in a temporary
 * directory, some of them sparse and gigabytes long. read_counted counts the bytes a thread reads
 * and cuts the file short if a read runs away. The last tests call the number, year, compilation
 * and duration parsers directly.
 */
#include "libs/track/track.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TagValues;
using testing::TempDir;

// LogCapture filters messages by this target, and each expected log line in these tests must
// appear under it.
constexpr std::string_view TRACK_TARGET = "sonavel::libs::track";

// Expected id for an existing file: fs::canonical resolves links, "." and ".." and relative paths
// before hashing, and it throws if the file is missing.
std::string id_of(const fs::path& p) { return track::uuid_v3_oid(fs::canonical(p).string()); }

TEST(TrackId, VersionThreeUuidOfTheCanonicalPath) {
  // A fixed expected string pins the hashing itself; the other checks go through uuid_v3_oid too,
  // so they alone would not notice it changing.
  EXPECT_EQ(track::uuid_v3_oid("/music/a.mp3"), "62a8988e-08c1-389b-a0c1-2dcef8014cce");

  TempDir dir;
  const auto file = testing::make_audio(dir / "album/a.mp3");
  // A directory link gives the same file a second path, which must still map to the same id.
  fs::create_directory_symlink(dir / "album", dir / "link");
  const auto id = generate_track_id(file);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, id_of(file));
  // The same file reached through a link, "..", or a relative path keeps its id.
  EXPECT_EQ(generate_track_id(dir / "link/a.mp3").value(), *id);
  EXPECT_EQ(generate_track_id(dir / "link/../album/./a.mp3").value(), *id);
  // fs::relative is taken from the current directory; the id must not depend on how the path was
  // written.
  EXPECT_EQ(generate_track_id(fs::relative(file)).value(), *id);
}

TEST(TrackId, MissingFileFailsWithTheGivenPath) {
  LogCapture log;
  // The path is wholly absent, so canonicalising fails; the error shows the path as given, while
  // the log line adds the OS error text.
  const fs::path missing = "/nonexistent-sonavel/a.mp3";
  const auto id = generate_track_id(missing);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), AppError::Kind::IDGeneration);
  EXPECT_EQ(id.error().display(), "Failed to generate ID for path: /nonexistent-sonavel/a.mp3");
  EXPECT_EQ(log.messages(TRACK_TARGET),
            std::vector<std::string>{"ID could not be generated for path \"/nonexistent-sonavel/a.mp3\": "
                                     "No such file or directory (os error 2)"});
}

// Every readable format, its primary tag filled the same way.
TEST(GetTrackFromFile, ReadsThePrimaryTagOfEveryFormat) {
  TempDir dir;
  TagValues values;
  values.title = "Title ü";
  values.album = "Album";
  values.artists = {"Artist One", "Artist Two"};
  values.album_artist = "Band";
  values.genres = {"Rock", "Jazz"};
  values.date = "2001-05-17";
  values.track = "3/12";
  values.disc = "1/2";
  values.compilation = "1";
  // The same values go into every format, so any difference in the result comes from how that
  // format's tag is read.
  for (const std::string ext : {"mp3", "aac", "m4a", "3gp", "wav", "ogg", "opus", "flac"}) {
    SCOPED_TRACE(ext);
    const auto file = testing::make_audio(dir / ("song." + ext), 2.5);
    testing::write_tags(file, values);
    const auto track = get_track_from_file(file);
    ASSERT_TRUE(track) << track.error().display();
    EXPECT_EQ(track->id, id_of(file));
    EXPECT_EQ(track->path, file.string());
    EXPECT_EQ(track->title, "Title ü");
    EXPECT_EQ(track->album, "Album");
    EXPECT_EQ(track->album_artist, "Band");
    EXPECT_EQ(track->artists, (std::vector<std::string>{"Artist One", "Artist Two"}));
    EXPECT_EQ(track->genres, (std::vector<std::string>{"Rock", "Jazz"}));
    EXPECT_EQ(track->year, 2001);
    // 2.5 seconds of audio gives 2, since the duration is cut to whole seconds, not rounded.
    EXPECT_EQ(track->duration, 2u);
    // Combined "3/12" fields (ID3v2 TRCK, MP4 trkn) become number and total;
    // Vorbis comments keep the number field whole, so "3/12" is no number there.
    const bool xiph = ext == "ogg" || ext == "opus" || ext == "flac";
    EXPECT_EQ(track->track_no, xiph ? std::nullopt : std::optional<std::uint32_t>(3));
    EXPECT_EQ(track->track_of, xiph ? std::nullopt : std::optional<std::uint32_t>(12));
    EXPECT_EQ(track->disk_no, xiph ? std::nullopt : std::optional<std::uint32_t>(1));
    EXPECT_EQ(track->disk_of, xiph ? std::nullopt : std::optional<std::uint32_t>(2));
    EXPECT_TRUE(track->is_compilation);
  }
}

TEST(GetTrackFromFile, Id3v23AndUpperCaseExtension) {
  TempDir dir;
  const auto file = testing::make_audio(dir / "LOUD.MP3");
  TagValues values;
  values.title = "Old";
  values.date = "1999";
  values.artists = {"A"};
  testing::write_tags(file, values, testing::TagKind::ID3v23);
  const auto track = get_track_from_file(file);
  ASSERT_TRUE(track) << track.error().display();
  EXPECT_EQ(track->title, "Old");
  EXPECT_EQ(track->year, 1999);
  EXPECT_EQ(track->artists, std::vector<std::string>{"A"});
}

TEST(GetTrackFromFile, TagsOfOtherKindsAreNotUsed) {
  TempDir dir;
  TagValues values;
  values.title = "Hidden";
  struct Case {
    std::string name;
    testing::TagKind kind;
  };
  // A 256 MiB file of zeros with no tag of any kind; the loop writes no tags for it because it is
  // marked Primary.
  dir.write("huge.mp3", "");
  fs::resize_file(dir / "huge.mp3", 256ull << 20);
  for (const auto& [name, kind] : {Case{"v1.mp3", testing::TagKind::ID3v1}, Case{"ape.mp3", testing::TagKind::APE},
                                   Case{"info.wav", testing::TagKind::RiffInfo}, Case{"huge.mp3", testing::TagKind::Primary}}) {
    SCOPED_TRACE(name);
    LogCapture log;
    const auto file = dir / name;
    if (kind != testing::TagKind::Primary) {
      testing::make_audio(file);
      testing::write_tags(file, values, kind);
    }
    const auto track = get_track_from_file(file);
    ASSERT_FALSE(track);
    // Even for a WAV with only a RIFF INFO tag, the kind is ID3NoTags and the message says ID3.
    EXPECT_EQ(track.error().kind(), AppError::Kind::ID3NoTags);
    EXPECT_EQ(track.error().display(), "Failed to find ID3 tags for path: " + file.string());
    EXPECT_EQ(log.messages(TRACK_TARGET), std::vector<std::string>{"No tags found for file \"" + file.string() + "\""});
  }
}

TEST(GetTrackFromFile, UnreadableFilesFailWithTheTagReaderError) {
  TempDir dir;
  testing::make_audio(dir / "a.weba");
  testing::make_audio_as(dir / "mpeg.ogg", "mp3");
  testing::make_audio_as(dir / "flac.m4a", "flac");
  dir.write("empty.flac", "");
  dir.write("garbage.opus", std::string(5000, '\x5a'));
  fs::create_directory(dir / "folder.mp3");
  // A named pipe would block an open or read until a writer appeared; the reader has to fail on it
  // instead of hanging the test.
  mkfifo((dir / "pipe.mp3").c_str(), 0600);  // must not block
  // Gigabytes of nothing: the reader gives up after a bounded read.
  dir.write("huge.ogg", "");
  fs::resize_file(dir / "huge.ogg", 256ull << 20);
  // "nothing.flac" is never created, so a missing file takes the same TagReader path as a
  // malformed one.
  for (const std::string name : {"a.weba", "mpeg.ogg", "flac.m4a", "empty.flac", "garbage.opus", "folder.mp3",
                                 "pipe.mp3", "nothing.flac", "huge.ogg"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    const auto track = get_track_from_file(dir / name);
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().kind(), AppError::Kind::TagReader);
    const auto lines = log.messages(TRACK_TARGET);
    ASSERT_EQ(lines.size(), 1u);
    // The log line quotes the error's display text and then the path, in that order.
    EXPECT_EQ(lines[0], "Failed to get ID3 tags: \"" + track.error().display() + "\". File \"" + (dir / name).string() + "\"");
  }
}

// Wraps a path in single quotes for the shell command given to run_command.
std::string quoted_arg(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(GetTrackFromFile, LargeRealMetadataIsRead) {
  TempDir dir;
  // A FLAC with seven pictures of 15 MB each (a FLAC picture block holds at most 16
  // MiB), muxed by ffmpeg with its tags, so the blocks stand in the order it writes.
  const auto base = testing::make_audio(dir / "base.flac", 3.0);
  testing::run_command("ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue:s=2236x2236 -frames:v 1 " +
                       quoted_arg(dir / "p.bmp"));
  // 2236 × 2236 pixels at 3 bytes each is 14,999,088 bytes plus a small header, about 15 MB, still
  // under a FLAC picture block's 16,777,216-byte limit.
  ASSERT_GT(fs::file_size(dir / "p.bmp"), 14'000'000u);
  std::string cmd = "ffmpeg -nostdin -v error -y -i " + quoted_arg(base);
  for (int i = 0; i < 7; ++i) cmd += " -i " + quoted_arg(dir / "p.bmp");
  cmd += " -map 0:a";
  for (int i = 1; i <= 7; ++i) cmd += " -map " + std::to_string(i);
  cmd += " -c copy -disposition:v attached_pic -metadata title=Pictures -metadata artist=A " +
         quoted_arg(dir / "pictures.flac");
  testing::run_command(cmd);
  // Seven pictures of about 15 MB each put the file well over 100 MB.
  ASSERT_GT(fs::file_size(dir / "pictures.flac"), 100'000'000u);

  // An MP3 whose ID3v2 tag holds an 80 MB picture.
  const auto mp3 = testing::make_audio(dir / "big-tag.mp3", 3.0);
  TagValues values;
  values.title = "Big tag";
  values.artists = {"B"};
  testing::write_tags(mp3, values);
  testing::add_pictures(mp3, {{3, "image/jpeg", std::string(80'000'000, 'j')}});

  for (const auto& [file, title] : {std::pair{dir / "pictures.flac", "Pictures"}, std::pair{mp3, "Big tag"}}) {
    SCOPED_TRACE(file.string());
    const auto track = get_track_from_file(file);
    if (!track) {
      ADD_FAILURE() << track.error().display();
      continue;
    }
    EXPECT_EQ(track->title, title);
    EXPECT_EQ(track->duration, 3u);
  }
}

// The track result paired with the bytes this thread read while producing it.
struct CountedRead {
  Result<Track> track;
  std::uint64_t bytes;
};

// Reads `file` as a track, counting the bytes this thread reads. A reader that goes
// far past `most` (its bound broken) has the file cut short under it, so that the
// test fails at once instead of after minutes of reading zeros.
CountedRead read_counted(const fs::path& file, std::uint64_t most) {
  // Bytes are counted per thread id, so reads made by other threads do not count toward the total.
  const pid_t reader = ::gettid();
  const std::uint64_t before = testing::bytes_read_by_thread(reader);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done) {
      // With most = 12 MiB, the file is cut once more than 24 MiB have been read; truncating to
      // zero sends the reader to end of file at once.
      if (testing::bytes_read_by_thread(reader) - before > 2 * most) {
        fs::resize_file(file, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto track = get_track_from_file(file);
  // done must be set before join, or the watchdog loop never ends; the join also has to happen
  // before return, since the lambda holds references to locals.
  done = true;
  watchdog.join();
  return {std::move(track), testing::bytes_read_by_thread(reader) - before};
}

TEST(GetTrackFromFile, GigabytesOfJunkFailAfterABoundedRead) {
  // What a damaged file may make the reader read: its search budget and a little more.
  constexpr std::uint64_t kMostBytes = 12ull << 20;
  TempDir dir;
  // Sparse files of 2 GB: nothing but zeros, or a stream header followed by zeros.
  dir.write("junk.ogg", "");
  // The FLAC magic and nothing else, so the reader gets past the signature and then searches zeros
  // for metadata blocks.
  dir.write("junk.flac", "fLaC");
  dir.write("junk.opus", "");
  // An empty ID3v2 tag in front of 2 GB of zeros: the tag is read, the search for the
  // first audio frame ends without one, so the track has no duration.
  dir.write("junk.mp3", std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10));
  for (const char* name : {"junk.ogg", "junk.flac", "junk.opus", "junk.mp3"}) {
    SCOPED_TRACE(name);
    // Growing the file leaves a hole of zeros, so 2 GiB costs no disk space.
    fs::resize_file(dir / name, 2ull << 30);
    LogCapture log;
    const auto [track, bytes] = read_counted(dir / name, kMostBytes);
    EXPECT_LE(bytes, kMostBytes) << name << ": read " << bytes << " bytes of 2 GiB of junk";
    if (std::string_view(name) == "junk.mp3") {
      ASSERT_TRUE(track) << track.error().display();
      // With no title in the tag, the title falls back to the file name.
      EXPECT_EQ(track->title, "junk.mp3");
      EXPECT_EQ(track->duration, 0u);
    } else {
      ASSERT_FALSE(track);
      EXPECT_EQ(track.error().kind(), AppError::Kind::TagReader);
    }
  }
}

TEST(GetTrackFromFile, EmptyPrimaryTagGivesTheFallbacks) {
  TempDir dir;
  for (const std::string name : {"plain.ogg", "plain.flac", "plain.m4a"}) {
    SCOPED_TRACE(name);
    const auto file = testing::make_audio(dir / name);
    testing::write_raw_fields(file, {});
    // The added field is one the track does not use, so the file has a tag, but none of its fields
    // yields a value.
    if (name == "plain.m4a") testing::write_raw_fields(file, {{"\251cmt", {"x"}}});  // an ilst with nothing we use
    const auto track = get_track_from_file(file);
    ASSERT_TRUE(track) << track.error().display();
    EXPECT_EQ(track->title, name);
    EXPECT_EQ(track->album, "Unknown");
    EXPECT_EQ(track->artists, std::vector<std::string>{"Unknown Artist"});
    EXPECT_EQ(track->album_artist, "Unknown Artist");
    EXPECT_TRUE(track->genres.empty());
    EXPECT_EQ(track->year, std::nullopt);
    EXPECT_EQ(track->track_no, std::nullopt);
    EXPECT_EQ(track->disk_of, std::nullopt);
    EXPECT_FALSE(track->is_compilation);
  }
}

TEST(GetTrackFromFile, ArtistAndAlbumArtistFallbacks) {
  TempDir dir;
  struct Case {
    std::string ext;
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    std::vector<std::string> artists;
    std::string album_artist;
  };
  // An empty artist value is dropped; album artist falls back to the first artist, but an empty
  // aART gives the default instead; lone album artists become the artists; duplicates are kept.
  const Case cases[] = {
      {".flac", {{"ARTIST", {"A", ""}}}, {"A"}, "A"},
      {".flac", {{"ALBUMARTIST", {"X", "Y"}}}, {"X", "Y"}, "X"},
      {".m4a", {{"\251ART", {"A"}}, {"aART", {""}}}, {"A"}, "Unknown Artist"},
      {".mp3", {{"TPE1", {"A", "A"}}}, {"A", "A"}, "A"},
      {".flac", {{"TITLE", {""}}, {"ALBUM", {""}}}, {"Unknown Artist"}, "Unknown Artist"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto file = testing::make_audio(dir / (std::to_string(i) + cases[i].ext));
    testing::write_raw_fields(file, cases[i].fields);
    const auto track = get_track_from_file(file);
    ASSERT_TRUE(track) << track.error().display();
    EXPECT_EQ(track->artists, cases[i].artists);
    EXPECT_EQ(track->album_artist, cases[i].album_artist);
  }
}

TEST(GetTrackFromFile, DateAndNumberFieldsFromTheFile) {
  TempDir dir;
  // The recording date is chosen first: when it fails, the year field is not used.
  auto file = testing::make_audio(dir / "a.ogg");
  // "2001/05/17" fails the year rule because of its slashes; "+7" reads as 7; " 1" fails because
  // of its leading space; "TRUE" counts as a compilation.
  testing::write_raw_fields(file, {{"DATE", {"2001/05/17"}}, {"YEAR", {"2001"}}, {"TRACKNUMBER", {"+7"}},
                                   {"DISCNUMBER", {" 1"}}, {"COMPILATION", {"TRUE"}}});
  auto track = get_track_from_file(file);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->year, std::nullopt);
  EXPECT_EQ(track->track_no, 7u);
  EXPECT_EQ(track->disk_no, std::nullopt);
  EXPECT_TRUE(track->is_compilation);

  // Without a recording date the year field serves; ID3v2.4 keeps a TYER frame as is.
  file = testing::make_audio(dir / "b.mp3");
  // "07" reads as 7; the TYER frame supplies the year because there is no recording date.
  testing::write_raw_fields(file, {{"TYER", {"1987"}}, {"TRCK", {"07"}}, {"TCON", {"17"}}});
  track = get_track_from_file(file);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->year, 1987);
  EXPECT_EQ(track->track_no, 7u);
  EXPECT_EQ(track->genres, std::vector<std::string>{"Rock"});  // ID3v1 genre number
}

TEST(GetTrackFromFile, PathsThatAreNotUtf8AndLinks) {
  TempDir dir;
  // 0xFF and 0xFE are not valid UTF-8, so each becomes U+FFFD; after that the two names are the
  // same text.
  const fs::path a = dir / "a\xff.ogg";
  const fs::path b = dir / "a\xfe.ogg";
  testing::make_audio(a);
  testing::make_audio(b);
  const auto ta = get_track_from_file(a);
  const auto tb = get_track_from_file(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->path, (dir / "a\xEF\xBF\xBD.ogg").string());
  EXPECT_EQ(ta->title, "Unknown");  // no title, and the file name is not text
  EXPECT_EQ(ta->id, tb->id);        // both names read alike once made valid text

  const auto target = testing::make_audio(dir / "real/t.opus");
  // The track keeps the link's path and takes its title from the link's name, but its id comes
  // from the target's canonical path.
  fs::create_symlink(target, dir / "link.opus");
  const auto linked = get_track_from_file(dir / "link.opus");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, (dir / "link.opus").string());
  EXPECT_EQ(linked->title, "link.opus");
  EXPECT_EQ(linked->id, id_of(target));
}

TEST(TrackFields, NumberRule) {
  // A number is an optional single '+' followed only by digits, with no spaces, and it must fit in
  // 32 bits: 4294967296 is one past the limit and fails.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"7", 7},        {"+7", 7},         {"07", 7},          {"4294967295", 4294967295u},
      {"0", 0},        {"", std::nullopt}, {"+", std::nullopt}, {"3/12", std::nullopt},
      {" 7", std::nullopt}, {"7 ", std::nullopt}, {"-7", std::nullopt}, {"4294967296", std::nullopt},
      {"++7", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(track::parse_number(text), expected) << text;
}

TEST(TrackFields, YearRule) {
  // Whitespace around the text is ignored and four leading digits give the year; the cases show
  // which text may follow them (a dash date, a time, more digits) and which may not (slashes, a
  // bare T, words).
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"2001", 2001},
      {"2001-05-17T10:20:30", 2001},
      {" 2001-5-17", 2001},
      {"2001 ", 2001},
      {"2001-05-17 10:00", 2001},
      {"20010517", 2001},
      {"0000", 0},
      {"\t\r\n2001", 2001},
      {"2001T1020", std::nullopt},
      {"2001/05/17", std::nullopt},
      {"1999 (Remaster)", std::nullopt},
      {"May 2001", std::nullopt},
      {"99", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2001-0x", std::nullopt},
      {"2001-05-17T10:20:30 and much more text", 2001},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(track::parse_year(text), expected) << text;
}

TEST(TrackFields, CompilationAndDuration) {
  // Only "1" and three spellings of true count as a compilation; "01", "yes" and "" do not.
  for (const char* yes : {"1", "TRUE", "True", "true"}) EXPECT_TRUE(track::parse_compilation(yes)) << yes;
  for (const char* no : {"0", "yes", "01", "", "truee"}) EXPECT_FALSE(track::parse_compilation(no)) << no;
  // Durations are truncated, and any value of 2^32 or more gives 0 rather than wrapping or
  // clamping: 4294967295.5 gives 4294967295, but 4294967296.0 gives 0.
  EXPECT_EQ(track::whole_seconds(2.99), 2u);
  EXPECT_EQ(track::whole_seconds(4294967295.5), 4294967295u);
  EXPECT_EQ(track::whole_seconds(4294967296.0), 0u);
  EXPECT_EQ(track::whole_seconds(1e12), 0u);
}

}  // namespace
}  // namespace sonavel
