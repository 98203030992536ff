// The WAV view without TagLib: the chunks TagLib's walk meets in the view are those it
// reads of the file, each as long as it took it there.
#include "libs/track/tags/wav_view.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/wav_shapes.hpp"

namespace sonavel {
namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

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

// The chunks a RIFF reader that judges a pad byte as TagLib does meets in `riff`, in
// order.
std::vector<Met> chunks_met(const std::string& riff) {
  std::vector<Met> out;
  for (std::size_t at = 12; at + 8 <= riff.size();) {
    if (!is_chunk_name(riff, at)) break;
    const std::uint32_t size = u32_at(riff, at + 4);
    if (at + 8 + size > riff.size()) break;
    at += 8 + size;
    // After an odd end: a zero byte, or any byte before a chunk name, is a pad byte.
    const bool pad = at % 2 == 1 && at < riff.size() && (riff[at] == '\0' || is_chunk_name(riff, at + 1));
    out.push_back({riff.substr(at - 8 - size, 4), size, pad});
    at += pad ? 1 : 0;
  }
  return out;
}

std::string view_of(const std::filesystem::path& file, bool pictures) {
  auto source = track::tags::SourceFile::open(file);
  if (!source) return {};
  track::tags::TagBudget budget;
  track::tags::View view(**source);
  if (track::tags::view_wav(**source, budget, view, pictures) != track::tags::Walk::View) return {};
  std::string out(static_cast<std::size_t>(view.size()), '\0');
  out.resize(static_cast<std::size_t>(view.read(0, out.data(), out.size())));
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
    const auto in_file = read_by_taglib(chunks_met(shape.bytes()));
    for (const bool pictures : {false, true}) {
      const std::string view = view_of(file, pictures);
      auto in_view = read_by_taglib(chunks_met(view));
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
  // The view of the first one is the hard case: its tag chunk's new size has a
  // printable low byte, so that its header after the unpadded data would look like a
  // pad byte before a chunk name.
  const std::string view = view_of(dir.write("w.wav", shapes[0].bytes()), false);
  const auto at = view.find("id3 ");
  ASSERT_NE(at, std::string::npos);
  const auto low = static_cast<unsigned char>(view[at + 4]);
  EXPECT_TRUE(low >= 32 && low <= 127) << "the new size's low byte is " << static_cast<int>(low);
}

}  // namespace
}  // namespace sonavel
