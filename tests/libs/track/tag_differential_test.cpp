// Tags of many shapes, made by changing a few bytes of ordinary ones, on every road
// into TagLib (MP3, AAC, a WAV chunk, in front of a FLAC; APE and ID3v1 tags behind),
// read by the reader and by TagLib alone (support/taglib_oracle.hpp): whatever TagLib
// makes of a tag, the reader keeps the same. SEED and N choose another run of shapes,
// and how many.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "libs/track/tag_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_description.hpp"
#include "support/taglib_oracle.hpp"
#include "support/temp_dir.hpp"
#include "support/mp4_shapes.hpp"
#include "support/ogg_shapes.hpp"
#include "support/wav_shapes.hpp"

namespace sonavel {
namespace {
namespace fs = std::filesystem;

// A number from the environment (SEED, N ...), or `otherwise`.
long env_number(const char* name, long otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : otherwise;
}

std::mt19937 seeded_rng() { return std::mt19937(static_cast<std::mt19937::result_type>(env_number("SEED", 1))); }

// A shape's name in a failure: which one it was, and of which run.
std::string shape_name(long it, const std::string& what) {
  return "shape " + std::to_string(it) + " (SEED " + std::to_string(env_number("SEED", 1)) + "): " + what;
}

// A file to compare: its name in a failure, its extension and its bytes.
struct Made {
  std::string name, extension, bytes;
};

// Writes each of the `n` files `make` gives and reads it with the reader and with
// TagLib alone: they agree (the first five that do not are shown).
void compare_files(long n, const std::function<Made(long)>& make) {
  testing::TempDir dir;
  int diffs = 0;
  for (long i = 0; i < n; ++i) {
    const Made made = make(i);
    const auto file = dir.write("f" + std::to_string(i % 20) + "." + made.extension, made.bytes);
    if (const auto diff = testing::disagreement_with_taglib(file); !diff.empty() && diffs++ < 5) {
      ADD_FAILURE() << made.name << "\n" << diff;
    }
  }
  EXPECT_EQ(diffs, 0) << "of " << n;
}

// TagLib reads no ADTS stream: the oracle counts an AAC's frames itself, and counts
// them as ffmpeg does, behind a tag too.
TEST(TagLibOracle, CountsAnAacsFramesAsFfmpegDoes) {
  testing::TempDir dir;
  const auto plain = testing::make_audio(dir / "plain.aac", 2.0);
  const auto tagged = testing::make_audio(dir / "tagged.aac", 2.0);
  testing::TagValues values;
  values.title = "Tagged";
  testing::write_tags(tagged, values);
  const auto out = dir / "ffprobe.txt";
  testing::run_command("ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets,sample_rate "
                       "-of csv=p=0 " + plain.string() + " > " + out.string());
  const std::string probe = testing::read_file(out);  // "44100,95"
  const long rate = std::atol(probe.c_str()), packets = std::atol(probe.c_str() + probe.find(',') + 1);
  ASSERT_GT(rate, 0);
  ASSERT_GT(packets, 0);
  const std::int64_t expected = (packets * 1024 * 1000 + rate / 2) / rate;
  EXPECT_EQ(testing::taglib_reads(plain).duration_ms, expected);
  const auto read = testing::taglib_reads(tagged);
  EXPECT_EQ(read.duration_ms, expected);
  EXPECT_EQ(read.fields.at(testing::Field::Title).front(), "Tagged");
}

// What the reader does on purpose is stated beside the oracle, and holds: an MP3 or
// AAC that does not start with its tag is not read at all, where TagLib reads its
// audio; pictures come only when asked for.
TEST(TagLibOracle, TheReadersOwnRulesAreStated) {
  testing::TempDir dir;
  for (const std::string ext : {"mp3", "aac"}) {
    SCOPED_TRACE(ext);
    const auto file = testing::make_audio(dir / ("untagged." + ext), 1.0);
    EXPECT_GT(testing::taglib_reads(file).duration_ms, 900);
    EXPECT_EQ(testing::as_the_reader_reads(testing::taglib_reads(file), file, true), testing::TagRead{});
    EXPECT_EQ(testing::disagreement_with_taglib(file), "");
  }
  const auto flac = testing::make_audio(dir / "pictured.flac", 1.0);
  testing::add_pictures(flac, {{3, "image/png", testing::make_image("png")}});
  const auto taglib = testing::taglib_reads(flac);
  ASSERT_EQ(taglib.pictures.size(), 1u);
  EXPECT_TRUE(testing::as_the_reader_reads(taglib, flac, false).pictures.empty());
  EXPECT_EQ(testing::as_the_reader_reads(taglib, flac, true).pictures.size(), 1u);
  EXPECT_EQ(testing::disagreement_with_taglib(flac), "");
}

TEST(TagDifferential, ChangedTagsReadAsTagLibReadsThem) {
  testing::TempDir dir;
  const auto bytes_of = [&](const std::string& name) {
    const auto f = testing::make_audio(dir / name, 1.0);
    if (name.ends_with(".flac")) {
      testing::TagValues values;
      values.title = "Flac";
      values.artists = {"A"};
      testing::write_tags(f, values);
      // A picture block of the file's own: the FLAC road compares pictures too.
      testing::add_pictures(f, {{3, "image/png", testing::make_image("png") + std::string(5000, 'p')}});
    }
    return testing::read_file(f);
  };
  const std::string audio = bytes_of("a.mp3"), aac = bytes_of("a.aac"), wav = bytes_of("a.wav"), flac = bytes_of("a.flac");
  using testing::le32;
  auto rng = seeded_rng();
  const long N = env_number("N", 2000);
  int diffs = 0;
  for (long it = 0; it < N; ++it) {
    const int version = 2 + static_cast<int>(rng() % 4);  // 2..5
    const auto tf = [&](std::string id2, std::string id, std::string text) {
      return testing::id3_frame(version < 3 ? id2 : id, std::string(1, static_cast<char>(rng() % 4)) + text, version < 5 ? version : 4);
    };
    std::string frames = tf("TT2", "TIT2", "Title") + tf("TP1", "TPE1", "Art\0ist") + tf("TAL", "TALB", "Album") +
                         tf("TYE", "TYER", "2001") + tf("TRK", "TRCK", "3/12") + tf("TCO", "TCON", "(17)Rock");
    if (version >= 3 && rng() % 2) frames = testing::id3_compressed_frame("TIT2", testing::deflated("\x03Packed"), 7, version < 5 ? version : 4) + frames;
    if (version >= 3 && rng() % 3 == 0) frames = testing::id3_frame("TDAT", std::string("\0" "1705", 5), version < 5 ? version : 4) + frames;
    frames += testing::id3_frame(version < 3 ? "PIC" : "APIC", version < 3 ? std::string("\0JPG\x03\0pppp", 10) : std::string("\0image/png\0\x03\0pppp", 16), version < 5 ? version : 4);
    if (rng() % 2) frames = testing::id3_frame(version < 3 ? "COM" : "COMM", std::string("\0eng\0", 5) + std::string(150 + rng() % 200, 'c'), version == 4 && rng() % 2 ? 3 : (version < 5 ? version : 4)) + frames;
    if (rng() % 2) frames += tf("TT2", "TIT2", std::string(130 + rng() % 100, 't'));
    if (version >= 4) {
      // Random format flags on a few frames.
      for (std::size_t pos = 10; pos < frames.size(); pos += 1 + rng() % 60) {
        if (rng() % 5 == 0 && pos + 10 < frames.size()) {
          const unsigned char choices[] = {0x01, 0x02, 0x03, 0x08, 0x09, 0x04, 0x40};
          frames[pos] = static_cast<char>(choices[rng() % 7]);
        }
      }
    }
    frames += std::string(rng() % 40, '\0');
    unsigned char flags = 0;
    if (rng() % 4 == 0) flags |= 0x80;
    if (rng() % 6 == 0) flags |= 0x40;
    if (rng() % 6 == 0) flags |= 0x10;
    std::string tag = testing::id3_tag_header(version, flags, static_cast<std::uint32_t>(frames.size())) + frames;
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      const auto at = rng() % tag.size();
      switch (rng() % 4) {
        case 0: tag[at] = static_cast<char>(rng()); break;
        case 1: tag[at] = static_cast<char>(tag[at] ^ (1 << (rng() % 8))); break;
        case 2: tag.erase(at, 1 + rng() % 3); break;
        case 3: tag.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng() % 2 ? 0xFF : 0))); break;
      }
    }
    tag[0] = 'I'; tag[1] = 'D'; tag[2] = '3';
    const int road = static_cast<int>(rng() % 4);
    const char* exts[] = {".mp3", ".aac", ".wav", ".flac"};
    const auto file = dir / ("f" + std::to_string(it % 50) + exts[road]);
    std::string tail;
    if (rng() % 3 == 0) {
      const std::string item = le32(5) + le32(0) + std::string("Title\0", 6) + "Other";
      tail += item + "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(item.size() + 32 + (rng() % 3 == 0 ? rng() % 100 : 0))) + le32(1) + le32(0) + std::string(8, '\0');
    }
    if (rng() % 3 == 0) tail += "TAG" + std::string(125, 'v');
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (road == 0) out << tag << audio << tail;
      if (road == 1) out << tag << aac << tail;
      if (road == 2) out << wav << "id3 " << le32(static_cast<std::uint32_t>(tag.size() + (rng() % 4 == 0 ? rng() % 50 : 0))) << tag << (tag.size() % 2 ? std::string(1, '\0') : "") << tail;
      if (road == 3) out << tag << flac << tail;
    }
    if (const auto diff = testing::disagreement_with_taglib(file); !diff.empty() && diffs++ < 5) {
      ADD_FAILURE() << shape_name(it, file.filename().string()) << "\n" << diff;
    }
  }
  EXPECT_EQ(diffs, 0);
}

// ---- WAV layouts ----

// The reader against TagLib on WAV files: `fixed` layouts, then N_WAV random ones.
void compare_wav_layouts(const std::vector<testing::WavShape>& fixed) {
  auto rng = seeded_rng();
  const long n = env_number("N_WAV", 300);
  std::vector<testing::WavShape> shapes = fixed;
  for (long it = 0; it < n; ++it) {
    auto shape = testing::random_wav_shape(rng);
    shape.name = shape_name(it, shape.name);
    shapes.push_back(std::move(shape));
  }
  compare_files(static_cast<long>(shapes.size()), [&](long i) {
    const auto& shape = shapes[static_cast<std::size_t>(i)];
    return Made{shape.name, "wav", shape.bytes()};
  });
}

testing::WavShape wav_of(std::string name, std::vector<testing::WavChunk> chunks) {
  return {std::move(name), std::move(chunks)};
}

TEST(TagDifferential, WavLayoutsReadAsTagLibReadsThem) {
  const auto& p = testing::wav_parts();
  const std::string tag = testing::id3v2_tag("Wave", 3000, 0);
  const std::string small_tag = testing::id3v2_tag("Wave", 0, 0);
  const std::string junk(27, 'j');  // odd
  // ADPCM: no PCM, so TagLib takes the length from the first `fact` that counts samples.
  const auto le16 = [](std::uint16_t n) { return std::string{static_cast<char>(n), static_cast<char>(n >> 8)}; };
  const std::string adpcm = le16(2) + le16(1) + testing::le32(8000) + testing::le32(4096) + le16(256) + le16(4) + le16(2) + le16(500);
  std::vector<testing::WavShape> fixed = {
      wav_of("odd data padded, then id3", {{"fmt ", p.fmt8}, {"data", p.data8, true}, {"id3 ", tag}}),
      wav_of("odd data unpadded, the last chunk", {{"fmt ", p.fmt8}, {"id3 ", tag}, {"data", p.data8, false}}),
      wav_of("odd 24-bit data unpadded, LIST between, then ID3",
             {{"fmt ", p.fmt24}, {"data", p.data24, false}, {"LIST", p.info}, {"ID3 ", tag}}),
      wav_of("ID3 chunk", {{"fmt ", p.fmt16}, {"data", p.data16}, {"ID3 ", tag}}),
      wav_of("LIST/INFO and unknown chunks between",
             {{"LIST", p.info}, {"fmt ", p.fmt16}, {"JUNK", junk, true}, {"data", p.data16}, {"LIST", p.info}, {"id3 ", tag}}),
      wav_of("repeated chunks", {{"fmt ", p.fmt16}, {"data", p.data16}, {"fmt ", p.fmt8}, {"data", p.data8}, {"id3 ", tag},
                                 {"id3 ", testing::id3v2_tag("Second", 0, 0)}}),
      wav_of("empty data first", {{"data", ""}, {"fmt ", p.fmt16}, {"data", p.data16}, {"id3 ", small_tag}}),
      wav_of("empty fmt first", {{"fmt ", ""}, {"fmt ", p.fmt16}, {"data", p.data16}, {"id3 ", small_tag}}),
      wav_of("ADPCM, a fact of no samples first", {{"fmt ", adpcm}, {"fact", testing::le32(0)}, {"fact", testing::le32(8000)}, {"data", p.data16}, {"id3 ", tag}}),
      // After an odd chunk without its pad byte every chunk starts on an odd offset, and
      // TagLib judges a pad byte after each one that ends on an odd offset.
      wav_of("odd JUNK unpadded, then even data", {{"fmt ", p.fmt16}, {"JUNK", junk, false}, {"data", p.data16}, {"id3 ", tag}}),
      wav_of("odd JUNK unpadded, even data, then a small id3", {{"fmt ", p.fmt16}, {"JUNK", junk, false}, {"data", p.data16}, {"id3 ", small_tag}}),
      wav_of("odd JUNK unpadded, empty data, then data", {{"fmt ", p.fmt16}, {"JUNK", junk, false}, {"data", ""}, {"data", p.data16}, {"id3 ", tag}}),
      // An empty data chunk given a pad byte is a stream of one byte to TagLib.
      wav_of("odd JUNK unpadded, empty data padded",
             {{"fmt ", p.fmt16}, {"JUNK", junk, false}, {"data", ""}, {"JUNK", std::string(65, 'j')}, {"data", p.data16}, {"id3 ", tag}}),
      wav_of("odd id3 unpadded, then odd data unpadded", {{"fmt ", p.fmt8}, {"id3 ", testing::id3v2_tag("Wave!", 0, 0), false}, {"data", p.data8, false}}),
  };
  // An 8-bit mono WAV of 8001 samples, its writer leaving out the pad byte, and an
  // `id3 ` chunk with a 3 KB picture right after: tags of sizes around each low byte
  // (TagLib, looking for a pad byte after the data, reads the tag chunk's header).
  for (std::size_t padding = 0; padding < 256; padding += 4) {
    fixed.push_back(wav_of("odd data unpadded, then an id3 chunk padded by " + std::to_string(padding),
                           {{"fmt ", p.fmt8}, {"data", p.data8, false}, {"id3 ", testing::id3v2_tag("Wave", 3000, padding)}}));
  }
  compare_wav_layouts(fixed);
}

// ---- Ogg comments ----

// Vorbis and Opus comments of many sizes, spanning pages, some with bytes changed.
TEST(TagDifferential, OggCommentsReadAsTagLibReadsThem) {
  auto rng = seeded_rng();
  compare_files(env_number("N_OGG", 60), [&](long it) {
    const std::string format = it % 2 == 0 ? "ogg" : "opus";
    const auto shape = testing::random_ogg_shape(rng, format);
    const auto packet = testing::comment_packet_offsets(shape.bytes);
    EXPECT_TRUE(packet.size() > 8 && shape.bytes.substr(packet[0], 4) == (format == "ogg" ? "\x03vor" : "Opus")) << shape.name;
    return Made{shape_name(it, shape.name), format, shape.bytes};
  });
}

// ---- MP4 atoms ----

// M4A and 3GP files tagged by TagLib, with atoms added and item bytes changed.
TEST(TagDifferential, Mp4AtomsReadAsTagLibReadsThem) {
  auto rng = seeded_rng();
  compare_files(env_number("N_MP4", 60), [&](long it) {
    auto shape = testing::random_mp4_shape(rng);
    return Made{shape_name(it, shape.name), shape.extension, std::move(shape.bytes)};
  });
}

}  // namespace
}  // namespace sonavel
