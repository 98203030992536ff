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
#include "support/tag_reads.hpp"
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
using testing::picture_body;
using testing::summary;
using testing::text_frame;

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
  fs::path unsync_apic;     // ID3v2.3 unsynchronised as a whole: a 200 MiB picture (sparse), then an artist and a cover
  fs::path unsync_title;    // the same with a 200 MiB title in front of the artist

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

    // A frame of a tag unsynchronised as a whole is decoded into memory to be kept.
    const auto unsync_with = [&](const fs::path& dest, const std::string& big, std::uint32_t big_head) {
      const std::string head = text_frame("TIT2", "Big frame", 3) + big;
      const std::string after = text_frame("TPE1", "After", 3) + testing::id3_frame("APIC", cover, 3) + std::string(64, '\0');
      const std::uint32_t gap = 200 * MiB - big_head;
      testing::write_sparse(dest,
                            {{testing::id3_tag_header(3, 0x80, static_cast<std::uint32_t>(head.size() + gap + after.size())) + head, gap},
                             {after}},
                            mp3);
      return dest;
    };
    unsync_apic = unsync_with(dir / "unsync-apic.mp3", testing::id3_frame("APIC", picture_body(3, ""), 3, 200 * MiB),
                              static_cast<std::uint32_t>(picture_body(3, "").size()));
    unsync_title = unsync_with(dir / "unsync-title.mp3", testing::id3_frame("TALB", std::string(1, '\3') + "x", 3, 200 * MiB), 2);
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
      // Its frames are judged before they are decoded into memory.
      {"ID3v2.3 unsynchronised, 200 MiB picture, pictures asked", f.unsync_apic, true, "Big frame|After|1:40000|2", 10, 100 * MiB},
      {"ID3v2.3 unsynchronised, 200 MiB text frame", f.unsync_title, false, "Big frame|After|0|2", 10, 100 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = in_child([&] { return summary(c.file, c.pictures); });
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_LT(m.seconds, c.most_seconds);
    if (c.most_growth > 0) {
      EXPECT_LT(m.peak_growth, c.most_growth) << m.costs();
    }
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
