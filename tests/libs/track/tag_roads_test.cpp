// Tags on every road into TagLib (an MP3, an AAC, a WAV chunk, in front of a FLAC):
// the shapes real writers leave read as TagLib alone reads them, and hostile tags
// (nested chapters, inflation bombs, huge comments, APE tags) read fast on a scan
// thread's stack.
#include "libs/track/tag_reader.hpp"

#include <gtest/gtest.h>

#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/in_child.hpp"
#include "support/tag_description.hpp"
#include "support/tag_reads.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::SparsePiece;
using testing::TempDir;
using track::TagKey;

constexpr std::uint64_t MiB = 1 << 20;

using testing::first_text;
using testing::in_child;
using testing::le32;
using testing::on_small_stack;
using testing::picture_body;
using testing::summary;
using testing::text_frame;
using testing::unsynchronised;

const std::string TOO_LARGE = "error: The file's tags need more than 256 MiB to read";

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
      return testing::read_file(file);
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
