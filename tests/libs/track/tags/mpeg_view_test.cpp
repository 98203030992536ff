// Tags stacked at the end of an MP3 or AAC stream (ID3v1 and APE tags, as tools that
// add one without looking leave them): the view leaves them all out, however many,
// and the file reads as TagLib alone reads it.
#include "libs/track/tags/mpeg_view.hpp"

#include <gtest/gtest.h>

#include "libs/track/tag_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/tag_description.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using testing::le32;

std::string id3v1(int i) { return "TAG" + ("Title " + std::to_string(i) + std::string(30, ' ')).substr(0, 30) + std::string(95, '\0'); }

// An APE tag of one item, with its footer (and, when `header`, its header).
std::string ape(int i, bool header) {
  const std::string value = "Other " + std::to_string(i);
  const std::string item = le32(static_cast<std::uint32_t>(value.size())) + le32(0) + std::string("Title\0", 6) + value;
  const auto frame = [&](std::uint32_t flags) {
    return "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(item.size() + 32)) + le32(1) + le32(flags) + std::string(8, '\0');
  };
  return (header ? frame(0xA0000000u) : "") + item + frame(header ? 0x80000000u : 0);
}

TEST(MpegView, StackedTagsAtTheEndReadAsTagLibReadsThem) {
  testing::TempDir dir;
  const auto tagged = [&](const std::string& ext) {
    const auto file = testing::make_audio(dir / ("plain." + ext), 2.0);
    testing::TagValues values;
    values.title = "Stacked";
    values.artists = {"Artist"};
    testing::write_tags(file, values);
    return testing::read_file(file);
  };
  const std::string mp3 = tagged("mp3"), aac = tagged("aac");
  std::string v1s, apes, mixed;
  for (int i = 0; i < 70; ++i) {
    v1s += id3v1(i);
    apes += ape(i, i % 2 == 0);
    mixed += ape(i, i % 3 == 0) + id3v1(i);
  }
  const struct {
    const char* name;
    std::string stream, tail;
  } cases[] = {
      {"mp3, 70 ID3v1 tags", mp3, v1s},
      {"mp3, 70 APE tags", mp3, apes},
      {"mp3, 70 APE tags each followed by an ID3v1 tag", mp3, mixed},
      {"aac, 70 ID3v1 tags", aac, v1s},
      {"aac, 70 APE tags each followed by an ID3v1 tag", aac, mixed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write("stacked" + std::to_string(n++) + (c.stream == mp3 ? ".mp3" : ".aac"), c.stream + c.tail);
    const auto ours = track::read_file_tags(file, {.properties = true, .pictures = false});
    if (!ours || ours->items.empty()) {
      ADD_FAILURE() << (ours ? "no items" : ours.error().display());
      continue;
    }
    EXPECT_EQ(ours->items.front().text, "Stacked");
    EXPECT_GE(ours->duration_seconds, 1.9);
    EXPECT_EQ(testing::disagreement_with_taglib(file), "");

    // Without TagLib: the audio in the view ends where the stream ends.
    auto source = track::tags::SourceFile::open(file);
    ASSERT_TRUE(source.has_value());
    const long stream_end = static_cast<long>(c.stream.size());
    EXPECT_EQ(track::tags::end_before_trailing_tags(**source, 0, (*source)->size(), true), stream_end);
  }
}

}  // namespace
}  // namespace sonavel
