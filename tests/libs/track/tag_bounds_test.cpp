// What a file's tags may make the reader hold and how long they may keep it: hostile
// files (sparse files whose tags declare hundreds of MiB) are read fast and in little
// memory, pictures are not read unless asked for and never over the picture cap, and
// many large files at once share one bounded pool.
#include "libs/track/tag_reader.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/asset_scope.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_description.hpp"
#include "support/in_child.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::SparsePiece;
using testing::TempDir;
using track::FileTags;
using track::TagKey;

constexpr std::uint64_t MiB = 1 << 20;

using testing::first_text;
using testing::in_child;
using testing::on_small_stack;

// "title|artist|pictures|duration" of a read, or "error: ..." .
std::string summary(const fs::path& file, bool pictures) {
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = pictures});
  if (!tags) return "error: " + tags.error().display();
  std::string out = first_text(*tags, TagKey::Title).value_or("-") + "|" +
                    first_text(*tags, TagKey::Artist).value_or("-") + "|" + std::to_string(tags->pictures.size());
  for (const auto& p : tags->pictures) out += ":" + std::to_string(p.data.size());
  return out + "|" + std::to_string(static_cast<int>(tags->duration_seconds));
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text_frame(std::string_view id, std::string_view text, int version) {
  return testing::id3_frame(id, "\x03" + std::string(text), version);
}

std::string picture_body(int type, const std::string& data) {
  return std::string("\0image/jpeg\0", 12) + static_cast<char>(type) + std::string(1, '\0') + data;
}

// Hostile and large files, each made once per process.
struct Files {
  TempDir dir;
  fs::path mp3;             // a real 2 s MP3, with ffmpeg's own small tag
  fs::path sparse_flac;     // 64 picture blocks of 16 MiB, sparse
  fs::path sparse_mp3;      // an ID3v2 tag declaring 256 MB, nearly all padding
  fs::path sparse_apic;     // a 200 MiB picture frame (sparse), then an artist and a 40 KB cover
  fs::path apic_33;         // a real 33 MiB picture
  fs::path covr_33;         // the same as an MP4 cover, read with the tag
  fs::path pictures_100;    // four real pictures of 25 MB
  fs::path unsync_100;      // ID3v2.3, unsynchronised as a whole, declaring 100 MB: read as it stands
  fs::path unsync_200;      // the same declaring 200 MB: over the file's budget once decoded

  Files() {
    mp3 = testing::make_audio(dir / "plain.mp3", 2.0);
    sparse_flac = testing::make_sparse_flac(dir / "sparse.flac", "Sparse FLAC");
    sparse_mp3 = testing::make_sparse_id3(dir / "sparse.mp3", "Sparse MP3", 256'000'000);

    const std::string cover = picture_body(3, std::string(40'000, 'c'));
    const std::string head = text_frame("TIT2", "Big picture", 4) +
                             testing::id3_frame("APIC", picture_body(3, ""), 4, 200 * MiB);
    const std::string after = text_frame("TPE1", "After", 4) + testing::id3_frame("APIC", cover, 4) + std::string(64, '\0');
    const std::uint32_t hole = 200 * MiB - picture_body(3, "").size();
    sparse_apic = dir / "sparse-apic.mp3";
    testing::write_sparse(sparse_apic,
                          {{testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(head.size() + hole + after.size())) + head, hole},
                           {after}},
                          mp3);

    apic_33 = testing::make_audio(dir / "apic33.mp3", 2.0);
    testing::write_tags(apic_33, {.title = "Big cover", .artists = {"Artist"}});
    testing::add_pictures(apic_33, {{3, "image/jpeg", std::string(33 * MiB, 'j')}});

    covr_33 = testing::make_audio(dir / "covr33.m4a", 2.0);
    testing::write_tags(covr_33, {.title = "Big cover", .artists = {"Artist"}});
    testing::add_pictures(covr_33, {{3, "image/jpeg", std::string(33 * MiB, 'j')}});

    pictures_100 = testing::make_audio(dir / "pictures100.mp3", 2.0);
    testing::write_tags(pictures_100, {.title = "Many pictures", .artists = {"Artist"}});
    std::vector<testing::PictureSpec> four;
    for (int type : {3, 4, 5, 6}) four.push_back({type, "image/jpeg", std::string(25'000'000, 'p')});
    testing::add_pictures(pictures_100, four);

    // Unsynchronised as a whole (flag 0x80) in ID3v2.3: not walked.
    unsync_100 = testing::make_sparse_id3(dir / "unsync100.mp3", "Unsynchronised", 100'000'000, 3, 0x80);
    unsync_200 = testing::make_sparse_id3(dir / "unsync200.mp3", "Unsynchronised", 200'000'000, 3, 0x80);
  }
};

Files& files() {
  static Files f;
  return f;
}

const std::string TOO_LARGE = "error: The file's tags need more than 256 MiB to read";

TEST(TagBounds, HostileAndLargeFilesAreReadFastInLittleMemory) {
  auto& f = files();
  struct Case {
    const char* name;
    fs::path file;
    bool pictures;
    std::string outcome;
    double most_seconds;
    std::int64_t most_growth;  // of peak memory; 0: not judged
  } cases[] = {
      // Without pictures nothing of them is read.
      {"sparse FLAC, 64 pictures of 16 MiB", f.sparse_flac, false, "Sparse FLAC|-|0|2", 2, 100 * MiB},
      {"sparse MP3, 256 MB tag", f.sparse_mp3, false, "Sparse MP3|-|0|2", 2, 100 * MiB},
      {"sparse MP3, 200 MiB picture", f.sparse_apic, false, "Big picture|After|0|2", 2, 100 * MiB},
      {"real 33 MiB picture", f.apic_33, false, "Big cover|Artist|0|2", 2, 100 * MiB},
      {"100 MB of real pictures", f.pictures_100, false, "Many pictures|Artist|0|2", 2, 100 * MiB},
      // With pictures, none over the cap is read or given; a file whose pictures
      // together exceed its budget is not read at all.
      {"sparse FLAC, pictures asked", f.sparse_flac, true, TOO_LARGE, 2, 100 * MiB},
      {"sparse 200 MiB picture, pictures asked", f.sparse_apic, true, "Big picture|After|1:40000|2", 2, 100 * MiB},
      {"real 33 MiB picture, pictures asked", f.apic_33, true, "Big cover|Artist|0|2", 2, 100 * MiB},
      {"real 33 MiB MP4 cover, pictures asked", f.covr_33, true, "Big cover|Artist|0|2", 2, 0},
      {"100 MB of real pictures, pictures asked", f.pictures_100, true,
       "Many pictures|Artist|4:25000000:25000000:25000000:25000000|2", 10, 0},
      // A tag unsynchronised as a whole is walked as it is decoded, never held whole.
      {"ID3v2.3 unsynchronised, 100 MB", f.unsync_100, false, "Unsynchronised|-|0|2", 10, 100 * MiB},
      {"ID3v2.3 unsynchronised, 200 MB", f.unsync_200, false, "Unsynchronised|-|0|2", 10, 100 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = in_child([&] { return summary(c.file, c.pictures); });
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.seconds, c.most_seconds);
    if (c.most_growth > 0) EXPECT_LT(m.peak_growth, c.most_growth) << m.costs();
    std::printf("  %-42s %s\n", c.name, m.costs().c_str());
  }
}

TEST(TagBounds, LargeFilesAtOnceShareOnePool) {
  auto& f = files();
  // Eight files whose pictures (100 MB each) are asked for, on eight threads at once:
  // they take their turn, two at a time.
  const auto m = in_child([&] {
    track::reset_tag_bytes_pooled_peak();
    std::vector<std::string> outcomes(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { outcomes[i] = summary(f.pictures_100, true); });
    for (auto& t : threads) t.join();
    std::string all;
    for (const auto& o : outcomes) all += o + ";";
    return all + std::to_string(track::tag_bytes_pooled_peak());
  });
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "Many pictures|Artist|4:25000000:25000000:25000000:25000000|2;";
  ASSERT_TRUE(m.outcome.starts_with(expected)) << m.outcome;
  EXPECT_LE(std::stoull(m.outcome.substr(expected.size())), track::kTagBytesInFlight);
  EXPECT_LT(m.peak_growth, static_cast<std::int64_t>(track::kTagBytesInFlight + 8 * track::kTagBytesUnpooled))
      << m.costs();
  std::printf("  eight at once: %s\n", m.costs().c_str());
}

// The walk over ID3v2 frames keeps every frame but the pictures as TagLib reads it,
// in every version and layout: the frames after a picture, and the audio after the tag.
TEST(TagBounds, PicturesAreSteppedOverInEveryId3v2Layout) {
  auto& f = files();
  TempDir dir;
  const std::string cover(3000, 'c');
  struct Layout {
    const char* name;
    int version;
    unsigned char flags;
    std::string before;  // extended header
    std::string after;   // footer
  } layouts[] = {
      {"2.2", 2, 0, "", ""},
      {"2.3", 3, 0, "", ""},
      {"2.4", 4, 0, "", ""},
      {"2.4 unsynchronised", 4, 0x80, "", ""},
      {"2.4 extended header", 4, 0x40, std::string("\0\0\0\x06\x01\x00", 6), ""},
      {"2.4 footer", 4, 0x10, "", "3DI"},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const bool v22 = l.version == 2;
    const std::string frames = l.before + text_frame(v22 ? "TT2" : "TIT2", "Title", l.version) +
                               testing::id3_frame(v22 ? "PIC" : "APIC",
                                                  v22 ? std::string("\0JPG\x03\0", 6) + cover : picture_body(3, cover),
                                                  l.version) +
                               text_frame(v22 ? "TP1" : "TPE1", "Artist", l.version) + std::string(70'000, '\0');
    std::string footer;
    if (!l.after.empty()) footer = "3DI" + testing::id3_tag_header(4, l.flags, frames.size()).substr(3);
    const auto file = dir / (std::string(l.name) + ".mp3");
    testing::write_sparse(file, {{testing::id3_tag_header(l.version, l.flags, frames.size()) + frames + footer}},
                          f.mp3);
    EXPECT_EQ(summary(file, false), "Title|Artist|0|2");
    EXPECT_EQ(summary(file, true), "Title|Artist|1:3000|2");
  }
}

// ID3v2 frames flagged compressed are inflated by TagLib with no limit: a few hundred
// KB of deflated zeros would become hundreds of MB. Each is judged before TagLib sees
// it, in every road to TagLib; real compressed frames still give what they hold.
using testing::unsynchronised;

TEST(TagBounds, CompressedFramesAreJudgedBeforeTheyAreInflated) {
  auto& f = files();
  TempDir dir;
  constexpr std::uint32_t BOMB = 500'000'000;
  const std::string zeros = testing::deflated_zeros(BOMB);  // some 490 KB
  const auto txxx_bomb = [&](int version, std::uint32_t declared) {
    return testing::id3_compressed_frame("TXXX", zeros, declared, version);
  };
  const auto tag = [&](const std::string& name, int version, const std::string& middle, unsigned char flags = 0,
                       const std::string& title_frame = {}) {
    std::string frames = (title_frame.empty() ? text_frame("TIT2", "Compressed", version) : title_frame) + middle +
                         text_frame("TPE1", "Artist", version) + std::string(64, '\0');
    if (flags & 0x80) frames = unsynchronised(frames);
    const auto file = dir / name;
    testing::write_sparse(file, {{testing::id3_tag_header(version, flags, frames.size()) + frames}}, f.mp3);
    return file;
  };
  const std::string picture = std::string(1 << 20, 'p');
  const std::string many = [&] {
    const std::string one = testing::id3_compressed_frame("TIT2", testing::deflated("\x03" + std::string((1 << 20) - 1, 't')), 1 << 20, 4);
    std::string all;
    for (int i = 0; i < 300; ++i) all += one;
    return all;
  }();
  struct Case {
    const char* name;
    fs::path file;
    bool pictures;
    std::string outcome;
    // A hostile frame is judged in milliseconds; a row that inflates hundreds of MB
    // for real to reach the budget takes a second or two of work, more when busy.
    double most_seconds = 2;
  } cases[] = {
      {"2.3 TXXX inflating to 500 MB", tag("txxx23.mp3", 3, txxx_bomb(3, BOMB)), false, "Compressed|Artist|0|2"},
      {"2.3 TXXX declaring 100 bytes, inflating to 500 MB", tag("liar23.mp3", 3, txxx_bomb(3, 100)), false,
       "Compressed|Artist|0|2"},
      {"2.4 COMM inflating to 500 MB", tag("comm24.mp3", 4, testing::id3_compressed_frame("COMM", zeros, BOMB, 4)),
       false, "Compressed|Artist|0|2"},
      {"2.4 TXXX declaring 100 bytes, inflating to 500 MB", tag("liar24.mp3", 4, txxx_bomb(4, 100)), false,
       "Compressed|Artist|0|2"},
      {"2.3 APIC inflating to 500 MB, pictures asked",
       tag("apic23.mp3", 3, testing::id3_compressed_frame("APIC", testing::deflated_zeros(BOMB, picture_body(3, "")), BOMB, 3)), true,
       "Compressed|Artist|0|2"},
      {"2.3 unsynchronised whole, TXXX inflating to 500 MB", tag("unsync23.mp3", 3, txxx_bomb(3, BOMB), 0x80), false,
       "Compressed|Artist|0|2"},
      // A title TagLib would widen to 4 MiB, 300 times: over the budget before any is read.
      {"2.4 300 titles of 1 MiB each", tag("many24.mp3", 4, many), false, TOO_LARGE, 30},
      // TagLib reads the frames inside a chapter on its own.
      {"2.4 CHAP holding a TXXX inflating to 500 MB",
       tag("chap24.mp3", 4, testing::id3_frame("CHAP", std::string("ch1\0", 4) + std::string(16, '\xFF') + txxx_bomb(4, 100), 4)),
       false, "Compressed|Artist|0|2"},
      // Real compressed frames.
      {"2.3 compressed title", tag("title23.mp3", 3, "", 0, testing::id3_compressed_frame("TIT2", testing::deflated("\x03Packed"), 7, 3)),
       false, "Packed|Artist|0|2"},
      {"2.4 compressed title", tag("title24.mp3", 4, "", 0, testing::id3_compressed_frame("TIT2", testing::deflated("\x03Packed"), 7, 4)),
       false, "Packed|Artist|0|2"},
      {"2.3 unsynchronised whole, compressed title",
       tag("title23u.mp3", 3, "", 0x80, testing::id3_compressed_frame("TIT2", testing::deflated("\x03Packed"), 7, 3)), false,
       "Packed|Artist|0|2"},
      {"2.4 compressed 1 MiB picture, pictures asked",
       tag("apic24.mp3", 4,
           testing::id3_compressed_frame("APIC", testing::deflated(picture_body(3, picture)),
                                         static_cast<std::uint32_t>(picture_body(3, picture).size()), 4)),
       true, "Compressed|Artist|1:1048576|2"},
      {"2.3 compressed 1 MiB picture, pictures asked",
       tag("apic23s.mp3", 3,
           testing::id3_compressed_frame("APIC", testing::deflated(picture_body(3, picture)),
                                         static_cast<std::uint32_t>(picture_body(3, picture).size()), 3)),
       true, "Compressed|Artist|1:1048576|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = in_child([&] { return summary(c.file, c.pictures); });
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.seconds, c.most_seconds);
    EXPECT_LT(m.peak_growth, 100 * MiB) << m.costs();
    std::printf("  %-52s %s\n", c.name, m.costs().c_str());
  }
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

// How many items of `key` a read gave, or -1 when it failed.
int count_of(const fs::path& file, TagKey key) {
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = false});
  if (!tags) return -1;
  return static_cast<int>(std::count_if(tags->items.begin(), tags->items.end(), [&](const auto& i) { return i.key == key; }));
}

// TagLib makes one string (and list entry) of every value a text frame or comment
// holds: a few MB of separators, or of tiny fields, would become millions of them.
// Such tags are judged by the values they hold before TagLib sees them; real tags with
// many values are read whole.
TEST(TagBounds, TagsOfMillionsOfTinyValuesAreReadFastInLittleMemory) {
  auto& f = files();
  TempDir dir;
  // An ID3v2.4 tag: a title, a frame of `encoding` whose text is `zeros` zero bytes
  // (sparse), then an artist.
  const auto zero_frame = [&](const std::string& name, std::string_view id, char encoding, std::uint32_t zeros) {
    const std::string head = text_frame("TIT2", "Values", 4) +
                             testing::id3_frame(id, std::string(1, encoding), 4, zeros + 1);
    const std::string after = text_frame("TPE1", "Artist", 4) + std::string(64, '\0');
    const auto file = dir / name;
    testing::write_sparse(file,
                          {{testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(head.size() + zeros + after.size())) + head, zeros},
                           {after}},
                          f.mp3);
    return file;
  };
  // A file of `format` titled "Values", with `n` empty fields named `key`.
  const auto tiny_fields = [&](const std::string& format, const std::string& key, int n) {
    // Made in a child of its own: the memory TagLib takes to write it, freed but kept
    // by the allocator, would hide what a read takes.
    const auto file = dir / ("fields." + format);
    in_child([&] {
      testing::make_audio(file, 2.0);
      testing::write_tags(file, {.title = "Values", .artists = {"Artist"}});
      testing::write_raw_fields(file, {{key, std::vector<std::string>(static_cast<std::size_t>(n), "x")}});
      return std::string();
    });
    return file;
  };
  // The same with `n` one-letter values, written out.
  const auto letters = [&](const std::string& name, std::string_view id, int n) {
    std::string body(1, '\0');
    for (int i = 0; i < n; ++i) body += std::string("x\0", 2);
    const std::string frames = text_frame("TIT2", "Values", 4) + testing::id3_frame(id, body, 4) +
                               text_frame("TPE1", "Artist", 4) + std::string(64, '\0');
    const auto file = dir / name;
    testing::write_sparse(file, {{testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(frames.size())) + frames}}, f.mp3);
    return file;
  };
  struct Case {
    const char* name;
    fs::path file;
    std::string outcome;
  } cases[] = {
      {"ID3v2 TXXX of 8M one-letter values", letters("txxx-x.mp3", "TXXX", 8'000'000), "Values|Artist|0|2"},
      {"ID3v2 TXXX of 16 MB of zeros, Latin-1", zero_frame("txxx.mp3", "TXXX", 0, 16 << 20), "Values|Artist|0|2"},
      {"ID3v2 TPE2 of 16 MB of zeros, UTF-16", zero_frame("tpe2.mp3", "TPE2", 1, 16 << 20), "Values|Artist|0|2"},
      // Cut to its first fields: the title and artist come before them.
      {"FLAC comment of 2M one-letter fields", tiny_fields("flac", "X", 2'000'000), "Values|Artist|0|2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = in_child([&] { return summary(c.file, false); });
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.seconds, 2);
    EXPECT_LT(m.peak_growth, 100 * MiB) << m.costs();
    std::printf("  %-42s %s\n", c.name, m.costs().c_str());
  }
  // Real tags with many values are read whole.
  std::vector<std::string> artists;
  for (int i = 1; i <= 50; ++i) artists.push_back("Artist " + std::to_string(i));
  for (const std::string format : {"mp3", "flac"}) {
    SCOPED_TRACE(format);
    const auto file = testing::make_audio(dir / ("fifty." + format), 1.0);
    testing::write_tags(file, {.title = "Fifty", .artists = artists});
    EXPECT_EQ(count_of(file, TagKey::Artist), 50);
  }
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {


std::string le32(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// A frame of the 2.4 layout whose size is written as a plain integer, as some writers do.
std::string plain_frame(std::string_view id, std::string_view body, std::uint32_t declared = 0) {
  return testing::id3_frame(id, body, 3, declared);
}

// `frame` with its format flags (the second flag byte) set.
std::string flagged(std::string frame, unsigned char flags) {
  frame[9] = static_cast<char>(flags);
  return frame;
}

// The ways a file carries an ID3v2 tag that TagLib reads.
enum class Road { Mp3, Aac, Flac, Wav };

struct RoadFiles {
  TempDir dir;
  std::string mp3, aac, flac, wav;  // the bytes of each, audio only (FLAC: with its own comment)
  RoadFiles() {
    const auto bytes_of = [&](const std::string& name, bool tagged) {
      const auto file = testing::make_audio(dir / name, 2.0);
      if (name.ends_with(".mp3")) testing::run_command("ffmpeg -v error -y -i " + file.string() + " -c copy -write_id3v2 0 -map_metadata -1 " + (dir / ("bare-" + name)).string() + " && mv " + (dir / ("bare-" + name)).string() + " " + file.string());
      if (tagged) {
        testing::TagValues values;
        values.title = "Road";
        values.artists = {"Artist"};
        testing::write_tags(file, values);
      }
      return file_bytes(file);
    };
    mp3 = bytes_of("a.mp3", false);
    aac = bytes_of("a.aac", false);
    flac = bytes_of("a.flac", true);
    wav = bytes_of("a.wav", false);
  }
};

RoadFiles& road_files() {
  static RoadFiles r;
  return r;
}

// Writes a file of `road` carrying `tag` (a whole ID3v2 tag) where TagLib reads it, and
// `tail` after the audio. Parts of `tag` may be holes (sparse).
fs::path write_on_road(const fs::path& dest, Road road, std::vector<SparsePiece> tag, const std::string& tail = {}) {
  auto& r = road_files();
  std::vector<SparsePiece> pieces;
  if (road == Road::Wav) {
    std::uint64_t size = 0;
    for (const auto& p : tag) size += p.bytes.size() + p.hole;
    pieces.push_back({r.wav + "id3 " + le32(static_cast<std::uint32_t>(size))});
    for (auto& p : tag) pieces.push_back(std::move(p));
    if (size & 1) pieces.push_back({std::string(1, '\0')});
  } else {
    pieces = std::move(tag);
    pieces.push_back({road == Road::Mp3 ? r.mp3 : road == Road::Aac ? r.aac : r.flac});
  }
  pieces.push_back({tail});
  const fs::path file = dest.string() + (road == Road::Mp3 ? ".mp3" : road == Road::Aac ? ".aac" : road == Road::Flac ? ".flac" : ".wav");
  testing::write_sparse(file, pieces);
  return file;
}

// A tag of `version` holding `frames`.
std::vector<SparsePiece> tag_of(int version, const std::string& frames, unsigned char flags = 0) {
  return {{testing::id3_tag_header(version, flags, static_cast<std::uint32_t>(frames.size())) + frames}};
}

// Tags of the shapes real writers leave, read by the reader and by TagLib alone
// (support/taglib_oracle.hpp): the reader keeps every item TagLib reads, on every road,
// with and without pictures.
TEST(TagRoads, QuirkyShapesReadAsTagLibReadsThem) {
  TempDir dir;
  const std::string picture = std::string(200'000, 'p');
  const std::string apic4 = testing::id3_frame("APIC", picture_body(3, picture), 4);
  const std::string apic_plain = plain_frame("APIC", picture_body(3, picture));
  const std::string after = std::string(100'000, '\0');  // padding past 64 KB
  const std::string priv = testing::id3_frame("PRIV", std::string("owner\0", 6) + std::string(70'000, 'x'), 4);
  const auto t4 = [](std::string_view id, std::string_view text) { return text_frame(id, text, 4); };
  // A frame whose declared size runs `over` bytes past the tag's end (TagLib reads it cut).
  const auto cut = [](std::string frame, int over) {
    const auto n = static_cast<std::uint32_t>(frame.size() - 10 + over);
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((n >> (7 * (3 - i))) & 0x7F);
    return frame;
  };
  const std::string chap = testing::id3_frame("CHAP", std::string("ch1\0", 4) + std::string(16, '\0') + t4("TIT2", "Chapter one"), 4);
  const std::string ctoc = testing::id3_frame("CTOC", std::string("toc\0\x03\x01", 6) + std::string("ch1\0", 4), 4);
  std::string dli_album = t4("TALB", "Album");
  dli_album = flagged(testing::id3_frame("TALB", std::string("\0\0\0\x40", 4) + dli_album.substr(10), 4), 0x01);
  const std::string pic22_body = std::string("\0JPG\x03\0", 6) + picture;
  std::string whole_unsync_frames = testing::id3_frame("TIT2", std::string("\0Quirk \xFF\xE0 sync", 14), 3) + text_frame("TPE1", "Artist", 3) +
                                    text_frame("TYER", "2001", 3) + testing::id3_frame("TDAT", std::string("\0" "1705", 5), 3) +
                                    testing::id3_frame("APIC", picture_body(3, "\xFF\xE0\xFF" + picture), 3);
  const std::string frame_unsync = flagged(testing::id3_frame("TIT2", unsynchronised(std::string("\0Quirk \xFF\xE0", 9)), 4), 0x02);

  struct Shape {
    const char* name;
    std::vector<SparsePiece> tag;
  } shapes[] = {
      {"2.4 with plain sizes", tag_of(4, apic_plain + plain_frame("COMM", std::string("\0eng\0", 5) + std::string(297, 'c')) +
                                             plain_frame("TIT2", "\x03Quirk") + plain_frame("TPE1", "\x03" "Artist") + after)},
      {"2.3 with 2.2 ids", tag_of(3, testing::id3_frame(std::string("PIC\0", 4), pic22_body, 3) +
                                         testing::id3_frame(std::string("TT2\0", 4), std::string("\0Quirk", 6), 3) +
                                         testing::id3_frame(std::string("TP1\0", 4), std::string("\0Artist", 7), 3) + after)},
      {"2.4 last frame with a length indicator, cut by the tag's end",
       tag_of(4, apic4 + t4("TIT2", "Quirk") + t4("TPE1", "Artist") + priv + cut(dli_album, 4))},
      {"2.4 podcast, last text frame cut by 4 bytes",
       tag_of(4, apic4 + ctoc + chap + t4("TIT2", "Quirk") + t4("TPE1", "Artist") + priv + cut(t4("TALB", "Album"), 4))},
      {"version byte 5", tag_of(5, apic4 + t4("TIT2", "Quirk") + t4("TPE1", "Artist") + t4("TDRC", "2001-05-17") + after)},
      {"2.3 unsynchronised whole, year and date", tag_of(3, unsynchronised(whole_unsync_frames) + after, 0x80)},
      {"2.4 frame unsynchronised", tag_of(4, apic4 + frame_unsync + t4("TPE1", "Artist") + after)},
      {"2.4 tag unsynchronised", tag_of(4, unsynchronised(apic4 + testing::id3_frame("TIT2", std::string("\0Quirk \xFF\xE0", 9), 4) + t4("TPE1", "Artist")) + after, 0x80)},
      {"2.2", tag_of(2, testing::id3_frame("PIC", pic22_body, 2) + testing::id3_frame("TT2", std::string("\0Quirk", 6), 2) +
                            testing::id3_frame("TP1", std::string("\0Artist", 7), 2) + testing::id3_frame("TYE", std::string("\0" "1999", 5), 2) + after)},
      {"2.4 extended header and footer", [&] {
         const std::string body = std::string("\0\0\0\x06\x01\0", 6) + apic4 + t4("TIT2", "Quirk") + t4("TPE1", "Artist") + std::string(10, '\0');
         return std::vector<SparsePiece>{{testing::id3_tag_header(4, 0x50, static_cast<std::uint32_t>(body.size())) + body + "3DI\x04" + std::string(6, '\0')}};
       }()},
      {"2.3 compressed title, encrypted artist",
       tag_of(3, testing::id3_compressed_frame("TIT2", testing::deflated("\x03Quirk"), 6, 3) +
                     flagged(text_frame("TPE1", "Artist", 3), 0x40) + after)},
      {"2.4 compressed title and picture",
       tag_of(4, testing::id3_compressed_frame("APIC", testing::deflated(picture_body(3, picture)),
                                               static_cast<std::uint32_t>(picture_body(3, picture).size()), 4) +
                     testing::id3_compressed_frame("TIT2", testing::deflated("\x03Quirk"), 6, 4) + t4("TPE1", "Artist") + after)},
  };
  // Behind the audio: an APE tag and an ID3v1 tag, which TagLib reads and the program does not.
  const std::string ape_item = le32(5) + le32(0) + std::string("Title\0", 6) + "Other";
  const std::string ape = ape_item + "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(ape_item.size() + 32)) + le32(1) +
                          le32(0) + std::string(8, '\0');
  const std::string id3v1 = "TAG" + std::string(125, 'v');
  int n = 0;
  for (const auto& shape : shapes) {
    for (const Road road : {Road::Mp3, Road::Aac, Road::Flac, Road::Wav}) {
      const auto file = write_on_road(dir / ("shape" + std::to_string(n++)), road, shape.tag, ape + id3v1);
      SCOPED_TRACE(std::string(shape.name) + " in " + file.filename().string());
      EXPECT_EQ(testing::disagreement_with_taglib(file), "");
      const auto ours = track::read_file_tags(file, {.properties = true, .pictures = true});
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(first_text(*ours, TagKey::Title).value_or("-").substr(0, 4), road == Road::Flac ? "Road" : "Quir");
    }
  }
}

// Chapter frames nested `depth` deep (TagLib reads the frames in a chapter by recursion).
std::string nested_chapters(int depth, int version) {
  const std::string inner = text_frame("TIT2", "Inner", version);
  std::vector<std::uint32_t> sizes(static_cast<std::size_t>(depth));
  std::uint32_t below = static_cast<std::uint32_t>(inner.size());
  for (int k = depth - 1; k >= 0; --k) {
    sizes[static_cast<std::size_t>(k)] = 18 + below;
    below += 28;
  }
  std::string out;
  out.reserve(below);
  for (int k = 0; k < depth; ++k) out += testing::id3_frame("CHAP", std::string("c\0", 2) + std::string(16, '\0'), version, sizes[static_cast<std::size_t>(k)]).substr(0, 28);
  return out + inner;
}

// Files that killed the program or made it take gigabytes, on each road into TagLib:
// read on a scan thread's stack, they give their tags (or a clear error) fast and in
// little memory.
TEST(TagRoads, HostileTagsOnEveryRoad) {
  TempDir dir;
  const auto t4 = [](std::string_view id, std::string_view text) { return text_frame(id, text, 4); };
  // An ID3v2.4 (or `version`) tag: title, `middle`, artist; `hole` zero bytes after `middle`'s bytes.
  const auto hostile = [&](int version, const std::string& middle, std::uint32_t hole = 0) {
    const std::string head = text_frame("TIT2", "Road", version) + middle;
    const std::string tail = text_frame("TPE1", "Artist", version);
    return std::vector<SparsePiece>{
        {testing::id3_tag_header(version, 0, static_cast<std::uint32_t>(head.size() + hole + tail.size())) + head, hole}, {tail}};
  };
  const std::string bomb = testing::id3_compressed_frame("TXXX", testing::deflated_zeros(256u << 20), 256u << 20, 4);
  const std::string title_bomb = testing::id3_compressed_frame("TIT2", testing::deflated_zeros(256u << 20, "\x03"), 256u << 20, 4);
  struct Case {
    std::string name;
    fs::path file;
    std::string outcome;
    double most_cpu_seconds;
    std::int64_t most_growth;
  };
  std::vector<Case> cases;
  const std::pair<Road, const char*> roads[] = {{Road::Mp3, "mp3"}, {Road::Flac, "flac"}, {Road::Wav, "wav"}};
  int n = 0;
  for (const auto& [road, road_name] : roads) {
    const auto name = [&](const std::string& what) { return what + " (" + road_name + ")"; };
    const auto file = [&](std::vector<SparsePiece> tag) { return write_on_road(dir / ("h" + std::to_string(n++)), road, std::move(tag)); };
    const std::string ok = "Road|Artist|0|2";
    for (const int depth : {10'000, 50'000, 200'000}) {
      cases.push_back({name("CHAP nested " + std::to_string(depth) + " deep"), file(hostile(4, nested_chapters(depth, 4))), ok, 1, 64 * MiB});
    }
    cases.push_back({name("CHAP nested 10000 deep, version byte 5"), file(hostile(5, nested_chapters(10'000, 4))), ok, 1, 64 * MiB});
    cases.push_back({name("TXXX inflating to 256 MiB"), file(hostile(4, bomb)), ok, 1, 16 * MiB});
    cases.push_back({name("TXXX inflating to 256 MiB, version byte 5"), file(hostile(5, bomb)), ok, 1, 16 * MiB});
    // A second title, left out: the first stands.
    cases.push_back({name("title inflating to 256 MiB"), file(hostile(4, title_bomb)), ok, 1, 16 * MiB});
    cases.push_back({name("SYLT of 16 MiB of zeros"), file(hostile(4, testing::id3_frame("SYLT", std::string("\0eng\x02\x01", 6), 4, (16u << 20) + 6), 16u << 20)), ok, 2, 100 * MiB});
    cases.push_back({name("ETCO of 16 MiB of zeros"), file(hostile(4, testing::id3_frame("ETCO", std::string("\x02", 1), 4, (16u << 20) + 1), 16u << 20)), ok, 2, 100 * MiB});
  }
  // An APE tag at an MP3's end holding one value of 8 MiB of zeros.
  {
    const std::string item_head = le32(8u << 20) + le32(0) + std::string("Lyrics\0", 7);
    const auto tag = hostile(4, "");
    std::vector<SparsePiece> pieces = tag;
    pieces.push_back({road_files().mp3 + item_head, 8u << 20});
    pieces.push_back({"APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(item_head.size() + (8u << 20) + 32)) + le32(1) + le32(0) + std::string(8, '\0')});
    const auto file = dir / "ape.mp3";
    testing::write_sparse(file, pieces);
    cases.push_back({"APE value of 8 MiB of zeros (mp3)", file, "Road|Artist|0|2", 2, 100 * MiB});
  }
  // 10,000 compressed titles, each inflating past what a title may hold: judged, and
  // what they inflated counted, until the budget is spent.
  {
    const std::string one = testing::id3_compressed_frame("TIT2", testing::deflated_zeros(2u << 20, "\x03"), 2u << 20, 4);
    std::string many;
    for (int i = 0; i < 10'000; ++i) many += one;
    cases.push_back({"10,000 titles inflating to 2 MiB (mp3)", write_on_road(dir / "many", Road::Mp3, hostile(4, many)), TOO_LARGE, 2, 64 * MiB});
  }
  // One comment value of 250 MiB, written out.
  {
    const std::string comm_head = std::string("\0eng\0", 5);
    const std::uint32_t value = 250u << 20;
    std::string frames = t4("TIT2", "Road") + testing::id3_frame("COMM", comm_head, 4, value + 5);
    const std::string tail = t4("TPE1", "Artist");
    const auto file = dir / "comm.mp3";
    {
      std::ofstream out(file, std::ios::binary);
      out << testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(frames.size() + value + tail.size())) << frames;
      const std::string block(1 << 20, 'c');
      for (std::uint32_t i = 0; i < value; i += block.size()) out << block;
      out << tail << road_files().mp3;
    }
    cases.push_back({"COMM of one 250 MiB value (mp3)", file, "Road|Artist|0|2", 2, 300 * MiB});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = in_child([&] { return on_small_stack(4u << 20, [&] { return summary(c.file, false); }); });
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.seconds, c.most_cpu_seconds);
    EXPECT_LT(m.peak_growth, c.most_growth) << m.costs();
    std::printf("  %-52s %s\n", c.name.c_str(), m.costs().c_str());
  }
}

}  // namespace
}  // namespace sonavel
