// The WAV view without TagLib: the chunks TagLib's walk meets in the view are those it
// reads of the file, each as long as it took it there.
#include "libs/track/tags/wav_view.hpp"

#include <taglib/wavfile.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "libs/track/tag_reader.hpp"
#include "libs/track/tags/taglib_stream.hpp"
#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/tag_description.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_shapes.hpp"

namespace sonavel {
namespace {

using testing::le32_at;

bool is_chunk_name(const std::string& b, std::size_t at) {
  return at + 4 <= b.size() && std::all_of(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4, [](char c) {
           return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127;
         });
}

struct Met {
  std::string name;
  std::uint32_t size;
  bool pad;
};

// A view: its first bytes (all of it but for a large data chunk) and its size.
struct Viewed {
  std::string head;
  std::uint64_t size = 0;
};

// The chunks a RIFF reader that judges a pad byte as TagLib does meets in `riff`, in
// order (the bytes it looks at lie in its head).
std::vector<Met> chunks_met(const Viewed& riff) {
  const std::string& b = riff.head;
  std::vector<Met> out;
  for (std::uint64_t at = 12; at + 8 <= riff.size && at + 8 <= b.size();) {
    if (!is_chunk_name(b, at)) break;
    const std::uint32_t size = le32_at(b, at + 4);
    if (at + 8 + size > riff.size) break;
    out.push_back({b.substr(at, 4), size, false});
    at += 8 + size;
    // After an odd end: a zero byte, or any byte before a chunk name, is a pad byte.
    if (at % 2 == 1 && at < b.size() && (b[at] == '\0' || is_chunk_name(b, at + 1))) {
      out.back().pad = true;
      ++at;
    }
  }
  return out;
}

Viewed view_of(const std::filesystem::path& file, bool pictures) {
  auto source = track::tags::SourceFile::open(file);
  if (!source) return {};
  track::tags::TagBudget budget;
  track::tags::View view(**source);
  if (track::tags::view_wav(**source, budget, view, pictures) != track::tags::Walk::View) return {};
  Viewed out{std::string(static_cast<std::size_t>(std::min<long>(view.size(), 1 << 20)), '\0'), static_cast<std::uint64_t>(view.size())};
  out.head.resize(static_cast<std::size_t>(view.read(0, out.head.data(), out.head.size())));
  return out;
}

// Of the chunks met, the first ID3v2 chunk, the first `fmt ` that holds anything and
// the first `data` that does with its pad byte: the length of each as TagLib takes it
// (the data's with its pad byte).
std::map<std::string, std::uint32_t> read_by_taglib(const std::vector<Met>& chunks) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& c : chunks) {
    const std::uint32_t length = c.name == "data" ? c.size + (c.pad ? 1 : 0) : c.size;
    if ((c.name == "fmt " || c.name == "data") && length == 0) continue;
    out.emplace(c.name == "ID3 " ? "id3 " : c.name, length);
  }
  return out;
}

TEST(WavView, TagLibMeetsInTheViewTheChunksItReadsOfTheFile) {
  testing::TempDir dir;
  const auto& p = testing::wav_parts();
  const std::string tag = testing::id3v2_tag("Wave", 3000, 0);
  const std::vector<testing::WavShape> shapes = {
      {"odd data unpadded, then id3", {{"fmt ", p.fmt8}, {"data", p.data8, false}, {"id3 ", tag}}},
      {"odd data padded, then id3", {{"fmt ", p.fmt8}, {"data", p.data8, true}, {"id3 ", tag}}},
      {"empty data and fmt first", {{"data", ""}, {"fmt ", ""}, {"fmt ", p.fmt16}, {"data", p.data16}, {"id3 ", tag}}},
      {"odd JUNK unpadded, then even data", {{"fmt ", p.fmt16}, {"JUNK", std::string(27, 'j'), false}, {"data", p.data16}, {"id3 ", tag}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto file = dir.write("w.wav", shape.bytes());
    const std::string bytes = shape.bytes();
    const auto in_file = read_by_taglib(chunks_met({bytes, bytes.size()}));
    for (const bool pictures : {false, true}) {
      auto in_view = read_by_taglib(chunks_met(view_of(file, pictures)));
      if (in_view.count("id3 ") != 1) {
        ADD_FAILURE() << "TagLib meets no tag chunk in the view, pictures " << pictures;
        continue;
      }
      in_view.erase("JUNK");
      auto expected = in_file;
      expected.erase("JUNK");
      expected["id3 "] = in_view["id3 "];  // the tag as the program reads it
      EXPECT_EQ(in_view, expected) << "pictures " << pictures;
    }
  }
  // The first is the hard case for a view that puts the tag chunk after the data
  // chunk: the tag chunk's new size has a printable low byte, so that its header right
  // after the unpadded data would look like a pad byte before a chunk name.
  const std::string view = view_of(dir.write("w.wav", shapes[0].bytes()), false).head;
  const auto at = view.find("id3 ");
  ASSERT_NE(at, std::string::npos);
  const auto low = static_cast<unsigned char>(view[at + 4]);
  EXPECT_TRUE(low >= 32 && low <= 127) << "the new size's low byte is " << static_cast<int>(low);
}

// Files of more than 4 GiB (sparse): TagLib keeps chunk offsets as 32-bit numbers, so
// its walk wraps around after a data chunk that ends past 4 GiB.
TEST(WavView, ADataChunkEndingPastFourGiB) {
  testing::TempDir dir;
  const auto& p = testing::wav_parts();
  const std::string tag = testing::id3v2_tag("Wave", 0, 0);
  // The RIFF header, `before` and a data chunk declaring `size` bytes (a hole), then `after`.
  const auto big = [&](const std::string& name, const std::vector<testing::WavChunk>& before, std::uint32_t size,
                       const std::string& after) {
    const std::string head = testing::riff_wave(before) + "data" + testing::le32(size);
    const auto file = dir / name;
    testing::write_sparse(file, {{head, size}, {after}});
    return file;
  };
  // A recorder's "length unknown" (0xFFFFFFFF): TagLib's walk goes on inside the data
  // chunk's header and never meets the tag after it. The same as TagLib gives.
  for (const bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded" : "unpadded");
    const auto file = big(padded ? "unknown-padded.wav" : "unknown.wav", {{"fmt ", p.fmt8}}, 0xFFFFFFFFu,
                          (padded ? std::string(1, '\0') : "") + "id3 " + testing::le32(static_cast<std::uint32_t>(tag.size())) + tag);
    EXPECT_EQ(testing::disagreement_with_taglib(file), "");
  }
  // A data chunk after the tag whose end in the view lies just past 4 GiB, so that
  // TagLib's offset would wrap onto the first chunk and its walk go round the view's
  // chunks until its budget of small reads ran out. It meets each chunk once, and the
  // read keeps the tag and a length within a few bytes of the data's.
  // (The tag's padding is left out of the view: in the file the walk wraps into the tag.)
  const std::vector<testing::WavChunk> before = {{"fmt ", p.fmt8}, {"id3 ", testing::id3v2_tag("Wave", 0, 64)}};
  const std::uint64_t at = view_of(big("small.wav", before, 16, ""), false).head.rfind("data");
  const auto size = static_cast<std::uint32_t>((1ull << 32) - 8 - at + 12);
  const auto file = big("wrapping.wav", before, size, "");
  struct Wav : TagLib::RIFF::WAV::File {
    using TagLib::RIFF::WAV::File::File;
    using TagLib::RIFF::File::chunkCount;
  };
  auto source = track::tags::SourceFile::open(file);
  ASSERT_TRUE(source.has_value());
  track::tags::ViewStream stream(std::move(*source));
  ASSERT_EQ(track::tags::view_wav(stream.file(), stream.budget(), stream.view(), false), track::tags::Walk::View);
  EXPECT_EQ(Wav(&stream, false).chunkCount(), 3u);
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = false});
  ASSERT_TRUE(tags.has_value());
  ASSERT_FALSE(tags->items.empty());
  EXPECT_EQ(tags->items.front().text, "Wave");
  EXPECT_NEAR(tags->duration_seconds, size / 8000.0, 0.1);
}

}  // namespace
}  // namespace sonavel
