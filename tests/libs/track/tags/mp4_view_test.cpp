// MP4 files (.m4a, .3gp) are read through a view of their atoms that a walk without
// recursion makes: files nested to overflow TagLib's recursion, or filled with atoms
// to fill its memory, fail fast with a clear error or give their title, on a scan
// thread's stack; real files, and real files changed the ways writers and damage
// change them, read as TagLib alone reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libs/track/cover.hpp"
#include "libs/track/tag_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/in_child.hpp"
#include "support/mp4_shapes.hpp"
#include "support/tag_description.hpp"
#include "support/taglib_oracle.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::be32;
using testing::be32_at;
using testing::first_text;
using testing::nested;
using testing::read_file;
using testing::TempDir;
using track::TagKey;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::size_t SCAN_STACK = 4u << 20;  // a scan thread's stack

std::string be(std::uint64_t n, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  return out;
}

std::string atom(std::string_view name, std::string_view body) {
  return be32(8 + body.size()) + std::string(name) + std::string(body);
}
std::string atom64(std::string_view name, std::string_view body) {
  return be32(1) + std::string(name) + be(16 + body.size(), 8) + std::string(body);
}
// An item's value: type (1 text, 13 JPEG, 14 PNG, 0 implicit ...), locale, bytes.
std::string data(std::uint32_t type, std::string_view value) { return atom("data", be32(type) + be32(0) + std::string(value)); }
std::string text_item(std::string_view name, std::string_view value) { return atom(name, data(1, value)); }

std::string hdlr(std::string_view handler) {
  return atom("hdlr", be32(0) + be32(0) + std::string(handler) + std::string(13, '\0'));
}
std::string mdhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  return atom("mdhd", be32(0) + be32(0) + be32(0) + be32(timescale) + be32(duration) + be32(0));
}
std::string mdhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return atom("mdhd", std::string("\x01\0\0\0", 4) + be(0, 8) + be(0, 8) + be32(timescale) + be(duration, 8) + be32(0));
}
std::string trak(std::string_view handler, const std::string& mdhd) { return atom("trak", atom("mdia", mdhd + hdlr(handler))); }

// Where an atom lies in a file a tool wrote (32-bit sizes, `meta` a full atom).
struct Span {
  std::size_t offset = 0, size = 0;
  std::size_t end() const { return offset + size; }
};
Span find_atom(const std::string& bytes, const std::vector<std::string>& path) {
  std::size_t from = 0, to = bytes.size();
  Span found;
  for (const auto& name : path) {
    bool seen = false;
    for (std::size_t pos = from; pos + 8 <= to && !seen;) {
      const std::size_t size = be32_at(bytes, pos);
      if (size < 8) break;
      if (bytes.compare(pos + 4, 4, name) == 0) {
        found = {pos, size};
        seen = true;
      }
      pos += size;
    }
    if (!seen) throw std::runtime_error("no atom " + name);
    from = found.offset + 8 + (name == "meta" ? 4 : 0);
    to = found.end();
  }
  return found;
}
// Where the children of the atom at `path` start.
std::size_t first_child(const std::string& bytes, const std::vector<std::string>& path) {
  return find_atom(bytes, path).offset + 8 + (path.back() == "meta" ? 4 : 0);
}
// `bytes` with `extra` put at `at`, inside the atom at `path`: it and the atoms around
// it grow by `extra`.
std::string insert_into(std::string bytes, const std::vector<std::string>& path, std::size_t at, const std::string& extra) {
  for (std::size_t depth = 1; depth <= path.size(); ++depth) {
    const Span span = find_atom(bytes, {path.begin(), path.begin() + static_cast<long>(depth)});
    bytes.replace(span.offset, 4, be32(span.size + extra.size()));
  }
  return bytes.insert(at, extra);
}
const std::vector<std::string> MOOV = {"moov"};
const std::vector<std::string> UDTA = {"moov", "udta"};
const std::vector<std::string> META = {"moov", "udta", "meta"};
const std::vector<std::string> ILST = {"moov", "udta", "meta", "ilst"};

fs::path write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// "title|artist|artists|pictures|seconds" of a read, or "error: ...".
std::string summary(const fs::path& file, bool pictures) {
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = pictures});
  if (!tags) return "error: " + tags.error().display();
  long artists = 0;
  for (const auto& item : tags->items) artists += item.key == TagKey::Artist;
  return first_text(*tags, TagKey::Title).value_or("-") + "|" + first_text(*tags, TagKey::Artist).value_or("-") + "|" +
         std::to_string(artists) + "|" + std::to_string(tags->pictures.size()) + "|" +
         std::to_string(static_cast<int>(tags->duration_seconds));
}

// Real files, made once per process.
struct Mp4Files {
  TempDir dir;
  std::string tagged;     // 2 s, moov after mdat (ffmpeg's way), tagged by TagLib
  std::string plain;      // the same titled "Values" by "Artist" alone
  std::string chapters;   // a text track of chapters and a Nero chapter list, tagged
  std::string faststart;  // moov before mdat, tagged
  std::string three_gp;   // a 3GP, tagged

  Mp4Files() {
    testing::TagValues values;
    values.title = "Values";
    values.album = "Album";
    values.artists = {"Artist", "Second Artist"};
    values.album_artist = "Album Artist";
    values.genres = {"Rock"};
    values.date = "2001-05-17";
    values.track = "3/12";
    values.disc = "1/2";
    values.compilation = "1";
    const auto tag = [&](const fs::path& file) {
      testing::write_tags(file, values);
      testing::write_raw_fields(file, {{"----:com.apple.iTunes:MusicBrainz Album Id", {"0b5e1e0c-5e4c-4b5a-9d55-6c2b1c7d3a11"}},
                                       {"----:com.apple.iTunes:ISRC", {"USRC17607839"}},
                                       {"\251cmt", {"A comment"}}});
      testing::add_pictures(file, {{3, "image/jpeg", testing::make_image("jpg")}, {3, "image/png", testing::make_image("png")}});
      return read_file(file);
    };
    tagged = tag(testing::make_audio(dir / "tagged.m4a", 2.0));
    const auto plain_file = testing::make_audio(dir / "plain.m4a", 2.0);
    testing::TagValues plain_values;
    plain_values.title = "Values";
    plain_values.artists = {"Artist"};
    testing::write_tags(plain_file, plain_values);
    plain = read_file(plain_file);
    three_gp = tag(testing::make_audio(dir / "tagged.3gp", 2.0));

    const auto metadata = write_bytes(dir / "chapters.txt",
                                      ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                                      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
    const auto ffmpeg = [&](const std::string& args, const fs::path& out) {
      testing::run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=2 " + args +
                           " -c:a aac -b:a 32k -f mp4 '" + out.string() + "'");
      return out;
    };
    chapters = tag(ffmpeg("-i '" + metadata.string() + "' -map 0 -map_chapters 1", dir / "chapters.m4a"));
    faststart = tag(ffmpeg("-movflags +faststart", dir / "faststart.m4a"));
    if (find_atom(faststart, MOOV).offset > find_atom(faststart, {"mdat"}).offset) throw std::runtime_error("moov not first");
  }
};

Mp4Files& files() {
  static Mp4Files f;
  return f;
}

const std::string TOO_DEEP = "error: The file's MP4 atoms nest deeper than 64 levels";

// TagLib reads atoms by recursion: a file nested thousands deep ran a scan thread
// out of stack and killed the program.
TEST(Mp4View, DeeplyNestedAtomsFailClearly) {
  auto& f = files();
  TempDir dir;
  const std::vector<std::string> through = {"trak", "mdia", "minf", "stbl", "udta", "meta", "ilst"};
  const auto in_moov = [&](const std::string& nest) { return insert_into(f.plain, MOOV, first_child(f.plain, MOOV), nest); };
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"30,000 udta in moov", in_moov(nested(30'000, {"udta"})), TOO_DEEP},
      {"200,000 udta in moov", in_moov(nested(200'000, {"udta"})), TOO_DEEP},
      {"30,000 through trak, mdia, minf, stbl, udta, meta, ilst", in_moov(nested(30'000, through)), TOO_DEEP},
      {"200,000 udta at the top, after moov", f.plain + nested(200'000, {"udta"}), TOO_DEEP},
      {"200,000 in the tag's own ilst", insert_into(f.plain, ILST, first_child(f.plain, ILST), nested(200'000, through)), TOO_DEEP},
      // moov, udta and 62 more: as deep as a file may go.
      {"63 udta in the tag's udta", insert_into(f.plain, UDTA, find_atom(f.plain, UDTA).end(), nested(63, {"udta"})), TOO_DEEP},
      {"62 udta in the tag's udta", insert_into(f.plain, UDTA, find_atom(f.plain, UDTA).end(), nested(62, {"udta"})), "Values|Artist|1|0|2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_bytes(dir / ("nested" + std::to_string(n++) + ".m4a"), c.bytes);
    const auto run = testing::in_child([&] { return testing::on_small_stack(SCAN_STACK, [&] { return summary(file, true); }); });
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_LT(run.seconds, 1);
    std::printf("  %-58s %6.3f s\n", c.name, run.seconds);
  }
  // Within the bound, the file reads as TagLib reads it.
  EXPECT_EQ(testing::disagreement_with_taglib(write_bytes(dir / "edge.m4a", cases[6].bytes)), "");
}

TEST(Mp4View, CoverOfANestedFileIsNone) {
  TempDir dir;
  auto& f = files();
  const auto file = write_bytes(dir / "nested.m4a", insert_into(f.tagged, MOOV, first_child(f.tagged, MOOV), nested(200'000, {"udta"})));
  const auto run = testing::in_child([&] {
    return testing::on_small_stack(SCAN_STACK, [&] { return track::get_cover(file.string()).value_or("none"); });
  });
  EXPECT_EQ(run.outcome, "none");
}

// An ilst of a million items made TagLib build 293 MB over 5 s; the walk steps over
// what the program does not read, and keeps a tag's values within what a real tag
// holds.
TEST(Mp4View, MillionsOfAtomsAreReadFastInLittleMemory) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path file;
    bool pictures;
    std::string outcome;
  };
  std::vector<Case> cases;
  {
    auto& f = files();
    const auto at_ilst_end = [&](const std::string& extra) {
      return insert_into(f.plain, ILST, find_atom(f.plain, ILST).end(), extra);
    };
    const auto repeated = [](const std::string& one, int n) {
      std::string out;
      out.reserve(one.size() * static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) out += one;
      return out;
    };
    const auto add = [&](const char* name, const std::string& bytes, bool pictures, const std::string& outcome) {
      cases.push_back({name, write_bytes(dir / ("many" + std::to_string(cases.size()) + ".m4a"), bytes), pictures, outcome});
    };
    add("1,000,000 comment items", at_ilst_end(repeated(text_item("\251cmt", "x"), 1'000'000)), false, "Values|Artist|1|0|2");
    add("1,000,000 artist items", at_ilst_end(repeated(text_item("\251ART", "x"), 1'000'000)), false, "Values|Artist|1|0|2");
    // One artist item of a million values, the first read: cut to the values a real tag holds.
    add("an artist item of 1,000,000 values",
        insert_into(f.plain, ILST, first_child(f.plain, ILST), atom("\251ART", repeated(data(1, "x"), 1'000'000))), false,
        "Values|x|10000|0|2");
    add("a cover item of 1,000,000 pictures", at_ilst_end(atom("covr", repeated(data(13, "j"), 1'000'000))), true,
        "Values|Artist|1|10000|2");
    add("4,000,001 atoms", f.plain + repeated(atom("free", ""), 4'000'001), false,
        "error: The file holds more than 4000000 MP4 atoms");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::in_child([&] { return testing::on_small_stack(SCAN_STACK, [&] { return summary(c.file, c.pictures); }); });
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_LT(run.seconds, 1);
    EXPECT_LT(run.peak_growth, 50 * MiB) << run.peak_growth / MiB << " MiB";
    std::printf("  %-40s %6.3f s  +%4lld MiB\n", c.name, run.seconds, static_cast<long long>(run.peak_growth / MiB));
  }
}

// A 64-bit size so large that the end it gives passes the largest offset: TagLib's sum
// wraps, its walk goes back to the file's start and reads it again, forever.
TEST(Mp4View, SizesPastAnyFileEndTheWalk) {
  auto& f = files();
  TempDir dir;
  const std::string huge = be(0x7FFFFFFFFFFFFF00ull, 8);
  const std::string cases[] = {
      f.plain + be32(1) + "free" + huge,
      insert_into(f.plain, UDTA, find_atom(f.plain, UDTA).end(), be32(1) + "free" + huge),
  };
  for (const auto& bytes : cases) {
    const auto file = write_bytes(dir / "huge.m4a", bytes);
    const auto run = testing::in_child([&] { return testing::on_small_stack(SCAN_STACK, [&] { return summary(file, false); }); },
                                       std::chrono::seconds(20));
    EXPECT_EQ(run.outcome, "Values|Artist|1|0|2");
    EXPECT_LT(run.seconds, 1);
  }
}

// Real files, and real files changed the ways writers and damage change them: each
// reads as TagLib alone reads it, items, pictures and duration.
TEST(Mp4View, RealFilesReadAsTagLibReadsThem) {
  auto& f = files();
  TempDir dir;
  const std::string& t = f.tagged;
  const auto at_ilst_start = [&](const std::string& extra) { return insert_into(t, ILST, first_child(t, ILST), extra); };
  const auto at_moov_start = [&](const std::string& extra) { return insert_into(t, MOOV, first_child(t, MOOV), extra); };
  const Span moov = find_atom(t, MOOV);
  const Span meta = find_atom(t, META);
  std::string bare_meta = t;  // meta without its version and flags
  bare_meta.erase(meta.offset + 8, 4);
  for (const auto& path : {MOOV, UDTA, META}) {
    const Span span = find_atom(t, path);
    bare_meta.replace(span.offset, 4, be32(span.size - 4));
  }
  std::string second_moov = t.substr(moov.offset, moov.size);  // the same moov again, retitled
  second_moov.replace(second_moov.find("Values"), 6, "Second");
  const std::string covers = atom("covr", data(13, "jpeg") + data(27, "BMbmp") + data(12, "GIF89a") + data(99, "what") + data(0, "raw"));

  struct Shape {
    const char* name;
    std::string bytes;
    std::string title;  // what the reader must find
    const char* ext = "m4a";
  } shapes[] = {
      {"tagged by TagLib: iTunes items, JPEG and PNG covers", t, "Values"},
      {"chapters: a text track and a Nero chapter list", f.chapters, "Values"},
      {"moov before mdat", f.faststart, "Values"},
      {"3GP", f.three_gp, "Values", "3gp"},
      {"free atoms at the top, in moov and in udta",
       [&] {
         std::string bytes = at_moov_start(atom("free", std::string(100, '\0')));
         bytes = insert_into(bytes, UDTA, first_child(bytes, UDTA), atom("free", ""));
         return bytes.insert(moov.offset, atom("free", std::string(64, '\0'))) + atom("free", "");
       }(),
       "Values"},
      {"a title of binary data first", at_ilst_start(atom("\251nam", data(0, "binary"))), "Values"},
      {"a second artist item first", at_ilst_start(text_item("\251ART", "First")), "Values"},
      {"a genre number before the genre", at_ilst_start(atom("gnre", data(0, be(17, 2)))), "Values"},
      {"a genre number of 0 before the genre", at_ilst_start(atom("gnre", data(0, be(0, 2)))), "Values"},
      {"a negative genre number", at_ilst_start(atom("gnre", data(0, be(0x8001, 2)))), "Values"},
      {"a track number with a 64-bit size first", at_ilst_start(atom64("trkn", data(0, be(0x00000009000c0000, 8)))), "Values"},
      {"a track number and flag cut short", at_ilst_start(atom("trkn", data(0, "\0\0\0")) + atom("cpil", data(21, ""))), "Values"},
      {"a value atom shorter than 16", at_ilst_start(atom("\251alb", be32(12) + "data" + be32(1) + data(1, "Inner"))), "Values"},
      {"texts of several types", at_ilst_start(atom("\251ART", data(1, "A") + data(2, "B16") + data(1, "C") + atom("mean", "x") + data(1, "D"))), "Values"},
      {"an item sized 0 reaching the file's end", at_ilst_start(be32(0) + "\251nam" + data(1, "To the end")), "To the end"},
      {"covers of every type first", at_ilst_start(covers), "Values"},
      {"moov with a 64-bit size", t.substr(0, moov.offset) + be32(1) + "moov" + be(moov.size + 8, 8) + t.substr(moov.offset + 8), "Values"},
      {"moov sized 0, to the file's end", t.substr(0, moov.offset) + be32(0) + t.substr(moov.offset + 4), "Values"},
      {"meta without version and flags", bare_meta, "Values"},
      {"a second moov after the first", t + second_moov, "Values"},
      {"5 bytes after moov", t + std::string(5, '\x01'), "Values"},
      {"a text track before the sound track", at_moov_start(trak("text", mdhd_v0(1000, 10'000))), "Values"},
      {"a sound track of a version 1 header first", at_moov_start(trak("soun", mdhd_v1(48000, 48000ull * 7))), "Values"},
      {"a sound track without its header first", at_moov_start(atom("trak", atom("mdia", hdlr("soun")))), "Values"},
      {"a track without mdia first", at_moov_start(atom("trak", atom("tkhd", std::string(84, '\0')))), "Values"},
      {"a handler cut to 18 bytes first", at_moov_start(atom("trak", atom("mdia", atom("hdlr", std::string(10, '\0'))))), "Values"},
      {"an empty udta before the tag's", at_moov_start(atom("udta", "")), "-"},
      {"an 8-byte stsd stepping into the next atom", at_moov_start(be32(8) + "stsd" + atom("free", atom("free", ""))), "Values"},
      {"a track's own udta holding a title",
       insert_into(t, {"moov", "trak"}, find_atom(t, {"moov", "trak"}).end(),
                   atom("udta", atom("meta", be32(0) + atom("ilst", text_item("\251nam", "Track's own"))))),
       "Values"},
      {"an atom of 4 bytes in ilst", insert_into(t, ILST, find_atom(t, ILST).end(), be32(4) + "abcd"), "error"},
      {"an atom sized 0 after moov", t + be32(0) + "free" + "xyz", "Values"},
  };
  int n = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto file = write_bytes(dir / ("shape" + std::to_string(n++) + "." + shape.ext), shape.bytes);
    EXPECT_EQ(testing::disagreement_with_taglib(file), "");
    const auto ours = track::read_file_tags(file, {.properties = true, .pictures = true});
    EXPECT_EQ(ours ? first_text(*ours, TagKey::Title).value_or("-") : "error", shape.title);
  }
}

// Real files with a few bytes of their moov changed (sizes to 0, under 8 or near their
// own, names, types, any byte): whatever TagLib makes of one, the reader makes the
// same. SEED and N choose another run of files, and how many.
TEST(Mp4View, ChangedFilesReadAsTagLibReadsThem) {
  auto& f = files();
  TempDir dir;
  std::mt19937 rng(static_cast<std::uint32_t>(std::stoul(std::getenv("SEED") ? std::getenv("SEED") : "1")));
  const int runs = std::getenv("N") ? std::atoi(std::getenv("N")) : 300;
  int seeks_refused = 0;
  const std::string* sources[] = {&f.tagged, &f.chapters, &f.faststart};
  // Where atoms start in a source's moov: their sizes and names are the bytes worth changing.
  std::vector<std::vector<std::size_t>> starts;
  for (const auto* source : sources) {
    std::vector<std::size_t> at;
    const auto walk = [&](auto&& self, std::size_t from, std::size_t to) -> void {
      for (std::size_t pos = from; pos + 8 <= to;) {
        const std::size_t size = be32_at(*source, pos);
        if (size < 8 || pos + size > to) return;
        at.push_back(pos);
        const std::string name = source->substr(pos + 4, 4);
        if (name == "moov" || name == "trak" || name == "mdia" || name == "minf" || name == "stbl" || name == "udta" ||
            name == "ilst") {
          self(self, pos + 8, pos + size);
        } else if (name == "meta") {
          self(self, pos + 12, pos + size);
        } else if (name != "mdat" && name != "ftyp" && name != "free") {
          // An item's or a header's own atoms: data, mean, name ...
          for (std::size_t inner = pos + 8; inner + 8 <= pos + size; ++inner) {
            if (source->compare(inner + 4, 4, "data") == 0) at.push_back(inner);
          }
        }
        pos += size;
      }
    };
    walk(walk, 0, source->size());
    starts.push_back(std::move(at));
  }
  for (int run = 0; run < runs; ++run) {
    const std::size_t which = rng() % std::size(sources);
    std::string bytes = *sources[which];
    const auto& at = starts[which];
    for (int change = 0, changes = 1 + static_cast<int>(rng() % 3); change < changes; ++change) {
      const std::size_t pos = at[rng() % at.size()];
      if (pos + 16 > bytes.size()) continue;  // cut off by an earlier change
      switch (rng() % 6) {
        case 0: bytes.replace(pos, 4, be32(std::array<std::uint32_t, 6>{0, 1, 4, 7, 8, 12}[rng() % 6])); break;
        case 1: bytes.replace(pos, 4, be32(be32_at(bytes, pos) + static_cast<std::uint32_t>(rng() % 33) - 16)); break;
        case 2: bytes.replace(pos + 4, 4, std::array<const char*, 8>{"meta", "ilst", "udta", "trak", "stsd", "data", "hdlr", "free"}[rng() % 8]); break;
        case 3: bytes[pos + 8 + rng() % 8] = static_cast<char>(rng()); break;  // a full atom's version, a type
        case 4: bytes[pos + rng() % 64 % (bytes.size() - pos)] = static_cast<char>(rng()); break;
        default: bytes.resize(pos + rng() % 24); break;  // cut there
      }
    }
    const auto file = write_bytes(dir / ("changed" + std::to_string(run) + ".m4a"), bytes);
    // A size of 1 takes the 8 bytes after it for a 64-bit size, often one of exabytes.
    // A seek there fails where the file system allows less (16 TiB on ext4): TagLib's
    // own file stream then stays where it was and reads on inside the atom, where on a
    // stream that seeks anywhere TagLib takes the atom to end past the file's end, as
    // the reader does. Where TagLib's two reads differ so, the second judges.
    const auto from_file = testing::taglib_reads(file);
    const auto from_memory = testing::taglib_reads_from_memory(file);
    if (from_file == from_memory) {
      EXPECT_EQ(testing::disagreement_with_taglib(file), "") << "run " << run;
    } else {
      ++seeks_refused;
      for (const bool pictures : {false, true}) {
        EXPECT_EQ(testing::described(track::read_file_tags(file, {.properties = true, .pictures = pictures})),
                  testing::as_the_reader_reads(from_memory, file, pictures))
            << "run " << run;
      }
    }
    fs::remove(file);
  }
  std::printf("  %d of %d files met a seek the file system refused\n", seeks_refused, runs);
}

// A file cut anywhere in its moov (a download or a copy stopped short) reads as
// TagLib reads it, mostly as no MP4 file.
TEST(Mp4View, CutFilesReadAsTagLibReadsThem) {
  auto& f = files();
  TempDir dir;
  for (const std::string* bytes : {&f.tagged, &f.faststart}) {
    const Span moov = find_atom(*bytes, MOOV);
    for (std::size_t cut = moov.offset; cut < moov.end(); cut += 1 + moov.size / 97) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(testing::disagreement_with_taglib(write_bytes(dir / "cut.m4a", bytes->substr(0, cut))), "");
    }
  }
}

}  // namespace
}  // namespace sonavel
