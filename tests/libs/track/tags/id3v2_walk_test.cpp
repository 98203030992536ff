// What the walk over an ID3v2 tag costs and counts: a tag of many small frames is read
// once, whatever TagLib would do with them, and what reading a text frame makes is
// counted against the file's budget as it really is.
#include "libs/track/tags/id3v2_walk.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "libs/track/tag_reader.hpp"
#include "shell/memory.hpp"
#include "support/audio_fixtures.hpp"
#include "support/cpu_time.hpp"
#include "support/in_child.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using track::TagKey;

constexpr std::int64_t MiB = 1 << 20;

struct Audio {
  testing::TempDir dir;
  fs::path mp3 = testing::make_audio(dir / "plain.mp3", 1.0);
};
const Audio& audio() {
  static const Audio a;
  return a;
}

// An MP3 whose ID3v2 tag of `version` and `flags` holds `frames`.
fs::path with_tag(const fs::path& file, int version, unsigned char flags, const std::string& frames) {
  testing::write_sparse(file, {{testing::id3_tag_header(version, flags, static_cast<std::uint32_t>(frames.size())) + frames}},
                        audio().mp3);
  return file;
}

// "title|artist" of a read, or "error: ...".
std::string outcome(const Result<track::FileTags>& tags) {
  if (!tags) return "error: " + tags.error().display();
  std::string title = "-", artist = "-";
  for (const auto& item : tags->items) {
    if (item.key == TagKey::Title && title == "-") title = item.text.value_or("(binary)").substr(0, 20);
    if (item.key == TagKey::Artist && artist == "-") artist = item.text.value_or("(binary)").substr(0, 20);
  }
  return title + "|" + artist;
}

// 99,000 compressed titles of one letter each (2.4 MB): each is judged from its own few
// bytes, not from a read of the rest of the tag behind it.
TEST(Id3v2Walk, ManySmallCompressedFramesAreReadOnce) {
  testing::TempDir dir;
  const auto frames = [](int version) {
    std::string out = testing::id3_frame("TIT2", "\x03" "First", version);
    const std::string one = testing::id3_compressed_frame("TIT2", testing::deflated("\x03t"), 2, version);
    for (int i = 0; i < 99'000; ++i) out += one;
    return out + testing::id3_frame("TPE1", "\x03" "Artist", version);
  };
  const struct {
    const char* name;
    fs::path file;
  } cases[] = {
      {"2.4", with_tag(dir / "small24.mp3", 4, 0, frames(4))},
      {"2.3 unsynchronised as a whole", with_tag(dir / "small23u.mp3", 3, 0x80, testing::unsynchronised(frames(3)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read_before = testing::bytes_read_by_thread();
    const double cpu_before = testing::thread_cpu_seconds();
    const auto tags = track::read_file_tags(c.file, {.properties = true, .pictures = false});
    const double cpu = testing::thread_cpu_seconds() - cpu_before;
    const auto read = testing::bytes_read_by_thread() - read_before;
    // The first 10,000 values are read, those after them (the artist too) left out.
    EXPECT_EQ(outcome(tags), "First|-");
    EXPECT_LT(read, 3 * fs::file_size(c.file)) << read / MiB << " MiB read";
    EXPECT_LT(cpu, 0.5);
    std::printf("  %-32s %6.3f s CPU, %5.1f MiB read\n", c.name, cpu, static_cast<double>(read) / MiB);
  }
}

// One long title: reading a text of one-byte characters makes some ten times its bytes,
// a UTF-16 one some six. A title whose reading would hold more than the file's budget
// is refused before it is read; one within it is read, and holds no more.
TEST(Id3v2Walk, WhatATextFrameMakesIsCountedAsItIs) {
  testing::TempDir dir;
  // Written a piece at a time: a string of the whole, freed but kept by the allocator,
  // would be counted in the child's peak before the read.
  const auto title = [&](const std::string& name, char encoding, std::uint32_t bytes) {
    const std::string prefix = encoding == 1 ? std::string(1, encoding) + "\xFF\xFE" : std::string(1, encoding);
    const std::string piece = encoding == 1 ? [] {
      std::string p;
      for (int i = 0; i < 1 << 19; ++i) p += std::string("t\0", 2);
      return p;
    }() : std::string(1 << 20, 't');
    const std::string artist = testing::id3_frame("TPE1", "\x03" "Artist", 4);
    const auto size = static_cast<std::uint32_t>(10 + prefix.size() + bytes + artist.size());
    const fs::path file = dir / name;
    std::ofstream out(file, std::ios::binary);
    out << testing::id3_tag_header(4, 0, size) << testing::id3_frame("TIT2", prefix, 4, static_cast<std::uint32_t>(prefix.size() + bytes));
    for (std::uint32_t done = 0; done < bytes; done += static_cast<std::uint32_t>(piece.size())) out << piece;
    out << artist << std::ifstream(audio().mp3, std::ios::binary).rdbuf();
    return file;
  };
  const std::string too_large = "error: The file's tags need more than 256 MiB to read";
  const struct {
    const char* name;
    fs::path file;
    bool refused;
  } cases[] = {
      {"Latin-1, 28 MiB", title("latin1.mp3", 0, 28 * MiB), true},
      {"UTF-8, 28 MiB", title("utf8.mp3", 3, 28 * MiB), true},
      {"UTF-16, 40 MiB", title("utf16.mp3", 1, 40 * MiB), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child of its own, its allocator set up as the program's.
    const auto m = testing::in_child([&] {
      shell::setup_allocator();
      return outcome(track::read_file_tags(c.file, {.properties = true, .pictures = false}));
    });
    EXPECT_EQ(m.outcome, c.refused ? too_large : "tttttttttttttttttttt|Artist");
    EXPECT_LE(m.peak_growth, static_cast<std::int64_t>(track::kTagBytesPerFile)) << m.peak_growth / MiB << " MiB";
    std::printf("  %-16s %s\n", c.name, m.costs().c_str());
  }
}

}  // namespace
}  // namespace sonavel
