// Vorbis comments on every road into TagLib (Ogg Vorbis, Ogg Opus, FLAC): what TagLib
// builds of one is counted and cut before it builds it, however the file lays the
// comment out, and real and quirky comments read as TagLib alone reads them.
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "libs/track/tag_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/in_child.hpp"
#include "support/tag_description.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_shapes.hpp"
#include "support/xiph_fixtures.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::be32;
using testing::first_text;
using testing::le32;
using testing::OggLayout;
using testing::StreamedBytes;
using testing::TempDir;
using track::TagKey;

constexpr std::int64_t MiB = 1 << 20;

// "title|artist|values|pictures|seconds" of a read, or "error: ...".
std::string summary(const fs::path& file) {
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = false});
  if (!tags) return "error: " + tags.error().display();
  return first_text(*tags, TagKey::Title).value_or("-") + "|" + first_text(*tags, TagKey::Artist).value_or("-") + "|" +
         std::to_string(tags->items.size()) + "|" + std::to_string(tags->pictures.size()) + "|" +
         std::to_string(static_cast<int>(tags->duration_seconds));
}

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const auto b = [&](std::size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
    const std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[n & 63] : '=';
  }
  return out;
}

// A FLAC picture structure (the data of a PICTURE block, or of METADATA_BLOCK_PICTURE).
std::string picture_structure(int type, const std::string& mime, const std::string& data) {
  return be32(static_cast<std::uint32_t>(type)) + be32(static_cast<std::uint32_t>(mime.size())) + mime + be32(4) +
         "desc" + be32(4) + be32(4) + be32(24) + be32(0) + be32(static_cast<std::uint32_t>(data.size())) + data;
}

// The roads a Vorbis comment takes into TagLib.
enum class Road { Vorbis, Opus, Flac };
const char* extension(Road road) { return road == Road::Vorbis ? ".ogg" : road == Road::Opus ? ".opus" : ".flac"; }

// Real files cut where the tests put their own comments, made once per process.
struct Sources {
  TempDir dir;
  testing::OggParts vorbis, opus;
  testing::FlacParts flac;
  Sources() {
    vorbis = testing::ogg_parts(testing::make_audio(dir / "a.ogg", 2.0), 3);
    opus = testing::ogg_parts(testing::make_audio(dir / "a.opus", 2.0), 2);
    flac = testing::flac_parts(testing::make_audio(dir / "a.flac", 2.0));
  }
};

Sources& sources() {
  static Sources s;
  return s;
}

// A file of `road` whose comment's data (after the packet's id) is `comment`: Ogg pages
// laid out by `layout`, FLAC blocks `before` and `after` the comment block.
fs::path file_with_comment(const fs::path& dest_stem, Road road, const StreamedBytes& comment, OggLayout layout = {},
                           const std::vector<std::string>& before = {}, const std::vector<std::string>& after = {}) {
  auto& s = sources();
  const fs::path dest = dest_stem.string() + extension(road);
  if (road == Road::Flac) {
    std::vector<std::string> blocks{testing::flac_block(0, s.flac.streaminfo)};
    blocks.insert(blocks.end(), before.begin(), before.end());
    const std::size_t at = blocks.size();
    blocks.insert(blocks.end(), after.begin(), after.end());
    if (!after.empty()) blocks.back()[0] = static_cast<char>(blocks.back()[0] | 0x80);
    return testing::write_flac(dest, blocks, s.flac.audio, &comment, at, 4, after.empty());
  }
  const auto& parts = road == Road::Vorbis ? s.vorbis : s.opus;
  const std::string id = road == Road::Vorbis ? std::string("\x03vorbis") : std::string("OpusTags");
  StreamedBytes packet{id.size() + comment.size, [id, comment](std::uint64_t offset, char* out, std::size_t n) {
                         for (; n > 0 && offset < id.size(); --n) *out++ = id[offset++];
                         if (n > 0) comment.fill(offset - id.size(), out, n);
                       }};
  std::vector<StreamedBytes> packets{StreamedBytes::of(parts.headers[0]), packet};
  if (road == Road::Vorbis) packets.push_back(StreamedBytes::of(parts.headers[2]));
  if (layout.page_ends.empty() && layout.segments == 255) layout.page_ends = {0, static_cast<int>(packets.size()) - 1};
  return testing::write_ogg(dest, packets, layout, parts.rest);
}

// ---------------------------------------------------------------------------------------

// Comments of millions of tiny fields (tens of MB, written out): TagLib would make a
// string and a list entry of each. They are cut to their first fields before TagLib
// sees them, on each road, also behind thousands of metadata blocks.
TEST(VorbisComments, MillionsOfFieldsAreCutBeforeTagLibBuildsThem) {
  TempDir dir;
  const std::vector<std::string> first = {"TITLE=First title", "ARTIST=Artist"};
  std::vector<std::string> small_blocks;
  for (int i = 0; i < 5000; ++i) small_blocks.push_back(testing::flac_block(2, "test" + le32(static_cast<std::uint32_t>(i))));
  const auto fields = [&](std::uint64_t n) { return testing::xiph_comment_repeated(first, "TITLE=x", n); };
  // Each file is made when its turn comes, and removed after.
  struct Case {
    const char* name;
    std::function<fs::path()> make;
  } cases[] = {
      {"Ogg Vorbis, 4,000,000 fields (44 MB)", [&] { return file_with_comment(dir / "f", Road::Vorbis, fields(4'000'000)); }},
      {"Ogg Opus, 1,000,000 fields", [&] { return file_with_comment(dir / "f", Road::Opus, fields(1'000'000)); }},
      {"FLAC, 1,400,000 fields behind 5,000 blocks",
       [&] { return file_with_comment(dir / "f", Road::Flac, fields(1'400'000), {}, small_blocks); }},
      {"FLAC, 1,400,000 fields, junk in front of the stream",
       [&] {
         // TagLib looks for the stream's mark past whatever stands in front of it.
         const auto plain = file_with_comment(dir / "plain", Road::Flac, fields(1'400'000));
         const fs::path file = dir / "junk.flac";
         std::ofstream(file, std::ios::binary) << std::string(3000, 'j') << std::ifstream(plain, std::ios::binary).rdbuf();
         fs::remove(plain);
         return file;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = c.make();
    const auto m = testing::in_child([&] { return summary(file); });
    fs::remove(file);
    // Of the first 10,000 fields, every one a title or the artist.
    EXPECT_EQ(m.outcome, "First title|Artist|10000|0|2");
    EXPECT_LT(m.seconds, 1);
    EXPECT_LT(m.peak_growth, 50 * MiB) << m.costs();
    std::printf("  %-52s %s\n", c.name, m.costs().c_str());
  }
}

// Reads `file` with and without pictures by the reader and by TagLib alone: they agree.
void expect_as_taglib(const fs::path& file, const std::string& what) {
  EXPECT_EQ(testing::disagreement_with_taglib(file), "") << what;
}

// Files ffmpeg encodes and TagLib tags, as a player meets them: several values a field,
// pictures in the comment and in FLAC blocks, a comment over many pages.
TEST(VorbisComments, RealFilesReadAsTagLibReadsThem) {
  TempDir dir;
  const std::string jpeg = testing::make_image("jpg");
  const std::string png = testing::make_image("png");
  for (const std::string ext : {"ogg", "opus", "flac"}) {
    SCOPED_TRACE(ext);
    for (const bool large : {false, true}) {
      const auto file = testing::make_audio(dir / ((large ? "large." : "real.") + ext), 2.0);
      testing::write_tags(file, {.title = "Real title", .album = "Album", .album_artist = "Band", .date = "2001-05-17",
                                 .track = "3", .disc = "1", .compilation = "1", .artists = {"One", "Two", "Three"},
                                 .genres = {"Rock", "Pop"}});
      testing::write_raw_fields(file, {{"TRACKTOTAL", {"12"}}, {"TOTALTRACKS", {"12"}}, {"DISCTOTAL", {"2"}},
                                       {"TOTALDISCS", {"2"}}, {"YEAR", {"2001"}}, {"COMMENT", {"A comment"}},
                                       {"ENCODER", {"test"}}, {"LYRICS", {std::string(large ? 150'000 : 300, 'l')}}});
      std::vector<testing::PictureSpec> pictures = {{3, "image/jpeg", jpeg}, {18, "image/png", png}};
      if (large) pictures.push_back({0, "image/jpeg", jpeg + std::string(400'000, 'p')});
      testing::add_pictures(file, pictures);
      expect_as_taglib(file, file.filename().string());
    }
  }
}

// Fields of every shape TagLib takes or drops: keys of any case, no '=', an empty key or
// value, keys TagLib refuses, values that are no UTF-8, pictures in both keys, good
// and broken.
std::vector<std::string> quirky_fields() {
  const auto nul = [](std::string before, const std::string& after) { return before + '\0' + after; };
  const std::string jpeg = testing::make_image("jpg");
  const std::string png = testing::make_image("png");
  return {
      "title=lower case",
      "Title=Mixed case",
      "ARTIST=One",
      "artist=two",
      "ALBUM=",
      "=no key",
      "noequals",
      "GEN RE=space in key",
      "GENRE=Rock",
      "T\xC3\x8FTLE=not ASCII",
      "TITLE\x7E=tilde",
      "DATE\x01=control",
      // TagLib's text of a key ends at a NUL; the whole key must be UTF-8.
      nul("DATE", "=NUL ends the key"),
      nul("artist", "and more=NUL, then more of the key"),
      nul("GENRE", std::string(40, 'g') + "=NUL, then a long key"),
      nul("TITLE", "\xFF=NUL, then no UTF-8"),
      nul("Album", ""),
      "TITLE=\xFF\xFE not UTF-8",
      "TITLE=with = sign",
      "TrackNumber=3",
      "tracktotal=12",
      "TOTALTRACKS=13",
      "DATE=2001-05-17",
      "YEAR=1999",
      "DISCNUMBER=1",
      "DISCTOTAL=2",
      "totaldiscs=3",
      "COMPILATION=1",
      "ALBUMARTIST=Band",
      std::string("ALBUM=nul\0inside", 16),
      "COVERART=" + base64(jpeg),
      "METADATA_BLOCK_PICTURE=" + base64(picture_structure(3, "image/png", png)),
      "metadata_block_picture=" + base64(picture_structure(18, "image/jpeg", jpeg)),
      "METADATA_BLOCK_PICTURE=!!not base64",
      "METADATA_BLOCK_PICTURE=" + base64(picture_structure(3, "image/png", png)).substr(0, 40),
      "coverart=" + base64(png),
      "COVERART=",
      std::string(300, 'K') + "=long key",
      "LYRICS=" + std::string(5000, 'l'),
  };
}

// Comment data of the shapes TagLib's own reading turns on: counts that do not match,
// lengths running past the end or wrapping around, a vendor string past the end.
std::vector<std::pair<std::string, std::string>> quirky_comments() {
  const auto fields = quirky_fields();
  const std::string ok = testing::xiph_comment(fields);
  const std::string two = testing::xiph_comment({"TITLE=a", "ARTIST=b"});
  std::vector<std::pair<std::string, std::string>> out = {
      {"quirky fields", ok},
      {"count of one more", testing::xiph_comment(fields, "test", static_cast<std::int64_t>(fields.size()) + 1)},
      {"count of fewer", testing::xiph_comment(fields, "test", 5)},
      {"count of zero", testing::xiph_comment(fields, "test", 0)},
      {"count past what the data can hold", testing::xiph_comment({"TITLE=a"}, "test", 1000)},
      {"vendor past the end", le32(1000) + "vend"},
      {"vendor wrapping", le32(0xFFFFFFFC) + le32(3) + le32(7) + "TITLE=a"},
      {"no data", ""},
      {"three bytes", "abc"},
      {"a field running past the end", two + le32(100) + "TITLE=cut"},
      {"a field of length wrapping to itself",
       testing::xiph_comment({"TITLE=a"}, "v", 4) + le32(0xFFFFFFFC) + "TITLE=wrap" + le32(7) + "ARTIST="},
      {"a field of length wrapping back a byte", testing::xiph_comment({"TITLE=a"}, "v", 6) + le32(0xFFFFFFFF) + "TITLE=back"},
      {"no count", le32(4) + "test"},
  };
  return out;
}

// Comments and layouts of every shape, on each road: the reader keeps what TagLib keeps.
TEST(VorbisComments, QuirkyCommentsReadAsTagLibReadsThem) {
  TempDir dir;
  int n = 0;
  for (const auto& [name, comment] : quirky_comments()) {
    for (const Road road : {Road::Vorbis, Road::Opus, Road::Flac}) {
      const auto file = file_with_comment(dir / ("q" + std::to_string(n++)), road, StreamedBytes::of(comment));
      expect_as_taglib(file, name + std::string(" in ") + file.filename().string());
    }
  }
}

// The ways pages carry the header packets, and pages TagLib gives up on.
TEST(VorbisComments, OggLayoutsReadAsTagLibReadsThem) {
  TempDir dir;
  auto& s = sources();
  const std::string comment = testing::xiph_comment(quirky_fields());
  int n = 0;
  for (const Road road : {Road::Vorbis, Road::Opus}) {
    const auto& parts = road == Road::Vorbis ? s.vorbis : s.opus;
    const int last = road == Road::Vorbis ? 2 : 1;
    // A comment packet of 20 lacing values of 255, so that its last value (0) opens the next page.
    const std::size_t id_size = road == Road::Vorbis ? 7 : 8;
    const std::string exact = testing::xiph_comment({"TITLE=" + std::string(255 * 20 - id_size - 16 - 6, 't')});
    const auto file = [&](const std::string& c, OggLayout layout) {
      return file_with_comment(dir / ("l" + std::to_string(n++)), road, StreamedBytes::of(c), layout);
    };
    struct Case {
      std::string name;
      fs::path file;
    } cases[] = {
        {"one page for all header packets", file(comment, {.page_ends = {last}})},
        {"pages of one lacing value", file(comment, {.segments = 1, .page_ends = {0, last}})},
        {"pages of three lacing values, packets run on", file(comment, {.segments = 3, .page_ends = {last}})},
        {"pages of 254 lacing values", file(comment, {.segments = 254, .page_ends = {0, last}})},
        {"comment of a multiple of 255 bytes", file(exact, {.segments = 20, .page_ends = {0, last}})},
        {"comment sharing its last page with the setup", file(comment, {.segments = 40, .page_ends = {0, last}})},
        {"positions on the header pages", file(comment, {.page_ends = {0, last}, .first_granule = 4800, .granule = 9600})},
    };
    for (const auto& c : cases) expect_as_taglib(c.file, c.name + " in " + c.file.filename().string());

    // Changed around the pages: junk in front, no audio after, the end of the stream
    // early, cut files and broken pages.
    const auto header_bytes = [&](OggLayout layout) {
      std::ostringstream out;
      std::vector<StreamedBytes> packets{StreamedBytes::of(parts.headers[0]),
                                         StreamedBytes::of((road == Road::Vorbis ? std::string("\x03vorbis") : std::string("OpusTags")) + comment)};
      if (road == Road::Vorbis) packets.push_back(StreamedBytes::of(parts.headers[2]));
      testing::write_ogg_pages(out, packets, layout);
      return out.str();
    };
    const std::string pages = header_bytes({.segments = 60, .page_ends = {0, last}});
    const auto write = [&](const std::string& name, const std::string& bytes) {
      const fs::path f = dir / ("w" + std::to_string(n++) + extension(road));
      std::ofstream(f, std::ios::binary) << bytes;
      expect_as_taglib(f, name + " in " + f.filename().string());
    };
    write("junk in front", std::string(3000, 'j') + pages + parts.rest);
    write("'OggS' in the junk's last bytes", std::string(100, 'j') + "Ogg" + pages + parts.rest);
    write("no audio pages", pages);
    write("no audio pages, positions on the header pages", header_bytes({.segments = 60, .page_ends = {0, last}, .granule = 4800}));
    write("junk after the header pages", pages + std::string(5000, 'z'));
    write("'OggS' in the junk after", pages + "zzOggSzz" + std::string(50, 'z'));
    write("end of stream on the header pages", header_bytes({.segments = 60, .page_ends = {0, last}, .eos = true}));
    write("cut in the comment", pages.substr(0, pages.size() / 2));
    write("cut in a page header", pages.substr(0, 60 * 255 / 2 + 10));
    std::string broken = pages + parts.rest;
    broken[pages.size() / 2 + 3000] ^= 0x20;
    write("a changed byte", broken);
    const auto next_page = pages.find("OggS", 4);
    std::string no_capture = pages + parts.rest;
    no_capture[next_page] = 'X';
    write("a page without its capture pattern", no_capture);
    std::string no_segments = pages + parts.rest;
    no_segments[next_page + 26] = 0;
    write("a page of no lacing values", no_segments);
  }
  // A stream of the other kind.
  const auto swapped = [&](Road as, Road holding) {
    const fs::path f = dir / ("swap" + std::to_string(n++) + extension(as));
    fs::copy_file(file_with_comment(dir / ("src" + std::to_string(n++)), holding, StreamedBytes::of(comment)), f);
    expect_as_taglib(f, std::string("swapped ") + f.filename().string());
  };
  swapped(Road::Vorbis, Road::Opus);
  swapped(Road::Opus, Road::Vorbis);
}

// FLAC metadata blocks around the comment: TagLib's own decisions on them stand.
TEST(VorbisComments, FlacBlocksReadAsTagLibReadsThem) {
  TempDir dir;
  auto& s = sources();
  const std::string comment = testing::xiph_comment(quirky_fields());
  const std::string picture = testing::flac_block(6, picture_structure(3, "image/png", testing::make_image("png")));
  const std::string other_comment = testing::flac_block(4, testing::xiph_comment({"TITLE=second comment"}));
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back(testing::flac_block(i % 2 ? 2 : 1, "pad!" + le32(static_cast<std::uint32_t>(i))));
  std::vector<std::string> pictures_behind = many;
  pictures_behind.push_back(picture);
  int n = 0;
  const auto flac = [&](const std::vector<std::string>& before, const std::vector<std::string>& after, const std::string& c) {
    return file_with_comment(dir / ("b" + std::to_string(n++)), Road::Flac, StreamedBytes::of(c), {}, before, after);
  };
  struct Case {
    std::string name;
    fs::path file;
  } cases[] = {
      {"pictures before and after", flac({picture}, {picture}, comment)},
      {"a second comment", flac({}, {other_comment}, comment)},
      {"padding last", flac({}, {testing::flac_block(1, std::string(100, '\0'))}, comment)},
      {"empty padding and seek table", flac({testing::flac_block(1, ""), testing::flac_block(3, "")}, {}, comment)},
      {"an empty block after the comment", flac({}, {testing::flac_block(2, "")}, comment)},
      {"an empty comment block after the comment", flac({}, {testing::flac_block(4, "")}, comment)},
      {"5,000 blocks, then a picture", flac(many, pictures_behind, comment)},
      {"an empty comment", flac({}, {}, "")},
  };
  for (const auto& c : cases) expect_as_taglib(c.file, c.name);

  const std::string comment_block = testing::flac_block(4, comment);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const fs::path f = dir / ("w" + std::to_string(n++) + ".flac");
    std::ofstream(f, std::ios::binary) << bytes;
    expect_as_taglib(f, name);
  };
  const std::string info = testing::flac_block(0, s.flac.streaminfo);
  write("junk in front of the stream", std::string(2000, 'j') + "fLaC" + info + testing::flac_block(4, comment, true) + s.flac.audio);
  write("no stream information first", "fLaC" + comment_block + testing::flac_block(0, s.flac.streaminfo, true) + s.flac.audio);
  write("cut in the comment", ("fLaC" + info + testing::flac_block(4, comment, true)).substr(0, 400));
  write("no last block", "fLaC" + info + comment_block);
}

// Comments changed at random, on each road: whatever TagLib makes of one, the reader
// makes of it too. SEED and N choose another run, and how many.
TEST(VorbisComments, ChangedCommentsReadAsTagLibReadsThem) {
  TempDir dir;
  const std::string base = testing::xiph_comment(quirky_fields());
  std::mt19937 rng(std::stoul(std::getenv("SEED") ? std::getenv("SEED") : "1"));
  const int N = std::getenv("N") ? std::atoi(std::getenv("N")) : 150;
  for (int it = 0; it < N; ++it) {
    std::string comment = base;
    for (int m = 1 + static_cast<int>(rng() % 6); m > 0; --m) {
      const auto at = rng() % comment.size();
      switch (rng() % 4) {
        case 0: comment[at] = static_cast<char>(rng()); break;
        case 1: comment[at] = static_cast<char>(comment[at] ^ (1 << (rng() % 8))); break;
        case 2: comment.erase(at, 1 + rng() % 4); break;
        case 3: comment.insert(at, le32(static_cast<std::uint32_t>(rng() % 3 ? rng() % 64 : rng()))); break;
      }
    }
    const Road road = static_cast<Road>(rng() % 3);
    OggLayout layout;
    if (rng() % 2) {
      layout.segments = 1 + static_cast<int>(rng() % 255);
      layout.page_ends = {static_cast<int>(rng() % 3)};
    }
    const auto file = file_with_comment(dir / ("c" + std::to_string(it % 20)), road, StreamedBytes::of(comment), layout);
    if (rng() % 2) {
      // Changed pages or block headers too.
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      const auto size = fs::file_size(file);
      for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
        const auto at = rng() % std::min<std::uintmax_t>(size, 12'000);
        f.seekp(static_cast<std::streamoff>(at));
        const char c = static_cast<char>(rng() % 2 ? rng() : 1 << (rng() % 8));
        f.write(&c, 1);
      }
    }
    expect_as_taglib(file, "iteration " + std::to_string(it) + " " + file.filename().string());
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace sonavel
