// The Ogg view without TagLib: a plain Ogg reader takes the view's pages apart into
// the packets TagLib reads (the identification header as the file has it, the comment
// holding only the fields the program reads, an empty setup header for Vorbis), and
// the file's own pages follow them.
#include "libs/track/tags/ogg_view.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_shapes.hpp"
#include "support/xiph_fixtures.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::le32_at;

// The fields of a well-formed comment's data, in order.
std::vector<std::string> fields_of(const std::string& comment) {
  std::size_t at = 4 + le32_at(comment, 0);
  const std::uint32_t count = le32_at(comment, at);
  at += 4;
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = le32_at(comment, at);
    out.push_back(comment.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// The fields the program reads, by their keys in any case.
bool read_by_the_program(const std::string& field) {
  std::string key = field.substr(0, field.find('='));
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* k : {"TITLE", "ALBUM", "ARTIST", "ALBUMARTIST", "GENRE", "DATE", "YEAR", "TRACKNUMBER", "TRACKTOTAL",
                        "TOTALTRACKS", "DISCNUMBER", "DISCTOTAL", "TOTALDISCS", "COMPILATION"}) {
    if (key == k) return true;
  }
  return false;
}

// The bytes TagLib reads in place of `file`.
std::string view_of(const fs::path& file, bool opus) {
  auto source = track::tags::SourceFile::open(file);
  if (!source) throw std::runtime_error(source.error().display());
  track::tags::TagBudget budget;
  track::tags::View view(**source);
  if (track::tags::view_ogg(**source, budget, view, false, opus) != track::tags::Walk::View) return "not a view";
  std::string bytes(static_cast<std::size_t>(view.size()), '\0');
  bytes.resize(static_cast<std::size_t>(view.read(0, bytes.data(), bytes.size())));
  return bytes;
}

TEST(OggView, PagesHoldThePacketsTagLibReads) {
  testing::TempDir dir;
  for (const bool opus : {false, true}) {
    SCOPED_TRACE(opus ? "Opus" : "Vorbis");
    const auto file = testing::make_audio(dir / (opus ? "a.opus" : "a.ogg"), 2.0);
    testing::write_tags(file, {.title = "Title", .artists = {"One", "Two"}});
    // Fields the program does not read, one of them over several pages.
    testing::write_raw_fields(file, {{"COMMENT", {"a comment"}}, {"LYRICS", {std::string(150'000, 'l')}},
                                     {"tracktotal", {"12"}}});
    const int packets = opus ? 2 : 3;
    const auto original = testing::ogg_parts(file, packets);
    const fs::path viewed = dir / (opus ? "view.opus" : "view.ogg");
    std::ofstream(viewed, std::ios::binary) << view_of(file, opus);
    const auto view = testing::ogg_parts(viewed, packets);

    EXPECT_EQ(view.headers[0], original.headers[0]);
    const std::size_t id = opus ? 8 : 7;
    ASSERT_EQ(view.headers[1].substr(0, id), original.headers[1].substr(0, id));
    std::vector<std::string> kept;
    for (const auto& f : fields_of(original.headers[1].substr(id))) {
      if (read_by_the_program(f)) kept.push_back(f);
    }
    EXPECT_EQ(kept.size(), 4u);  // ARTIST twice, TITLE, TRACKTOTAL
    EXPECT_EQ(view.headers[1].substr(id), testing::xiph_comment(kept, ""));
    if (!opus) {
      EXPECT_EQ(view.headers[2], "");
    }
    // Then the file from the page after the comment's last on: the setup header's
    // pages that follow it, and all the audio.
    const std::string bytes = testing::read_file(file);
    EXPECT_TRUE(bytes.ends_with(view.rest));
    EXPECT_TRUE(view.rest.ends_with(original.rest));
    EXPECT_LT(fs::file_size(viewed) + 150'000, bytes.size());
  }
}

}  // namespace
}  // namespace sonavel
