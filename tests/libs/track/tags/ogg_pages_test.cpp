// The Ogg page walk and the pages made for TagLib, on bytes alone: packets found in
// pages of every layout, and new pages that a plain Ogg reader takes apart into the
// same packets.
#include "libs/track/tags/ogg_pages.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/xiph_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

using track::tags::HeaderPages;
using track::tags::PagesWalk;

std::string packet_of(char c, std::size_t n) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(i / 97);
  return s;
}

PagesWalk walk_file(const std::filesystem::path& path, int count, HeaderPages& pages) {
  auto file = track::tags::SourceFile::open(path);
  if (!file) throw std::runtime_error(file.error().display());
  return track::tags::walk_header_pages(**file, count, pages);
}

// Walks the pages of a file holding `bytes` for its first `count` packets.
PagesWalk walk(const std::string& bytes, int count, HeaderPages& pages) {
  testing::TempDir dir;
  std::ofstream(dir / "f.ogg", std::ios::binary) << bytes;
  return walk_file(dir / "f.ogg", count, pages);
}

std::string bytes_of(const std::string& file, const std::vector<track::tags::FileRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += file.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
  return out;
}

std::string pages_of(const std::vector<std::string>& packets, testing::OggLayout layout) {
  std::ostringstream out;
  std::vector<testing::StreamedBytes> streamed;
  for (const auto& p : packets) streamed.push_back(testing::StreamedBytes::of(p));
  testing::write_ogg_pages(out, streamed, layout);
  return out.str();
}

TEST(OggPages, PacketsAreFoundInEveryLayout) {
  const std::vector<std::string> packets = {packet_of('a', 30), packet_of('b', 70'000), packet_of('c', 510), packet_of('d', 9)};
  struct Case {
    const char* name;
    testing::OggLayout layout;
  } cases[] = {
      {"packets on pages of their own", {.page_ends = {0, 1, 2, 3}}},
      {"all packets run on", {.page_ends = {}}},
      {"pages of one lacing value", {.segments = 1}},
      {"pages of three lacing values", {.segments = 3, .page_ends = {0}}},
      {"a packet ending a page exactly", {.segments = 2, .page_ends = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string junk = "junk before the first page";
    const std::string file = junk + pages_of(packets, c.layout);
    HeaderPages pages;
    ASSERT_EQ(walk(file, 3, pages), PagesWalk::Read);
    EXPECT_EQ(pages.first, static_cast<long>(junk.size()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes_of(file, pages.packets[i]), packets[i]) << "packet " << i;
    EXPECT_LE(pages.end, static_cast<long>(file.size()));
  }
}

TEST(OggPages, PagesTagLibGivesUpOnLeaveThePacketsUnreadable) {
  const std::vector<std::string> packets = {packet_of('a', 30), packet_of('b', 3000), packet_of('c', 300)};
  const std::string good = pages_of(packets, {.segments = 4});
  HeaderPages pages;
  EXPECT_EQ(walk("no pages here", 2, pages), PagesWalk::Unreadable);
  // The stream's end on the page the comment ends on.
  EXPECT_EQ(walk(pages_of({packets[0], packets[1]}, {.eos = true}), 2, pages), PagesWalk::Unreadable);
  std::string no_capture = good;
  no_capture[good.find("OggS", 4)] = 'X';
  EXPECT_EQ(walk(no_capture, 2, pages), PagesWalk::Unreadable);
  std::string no_lacing = good;
  no_lacing[good.find("OggS", 4) + 26] = 0;
  EXPECT_EQ(walk(no_lacing, 2, pages), PagesWalk::Unreadable);
  EXPECT_EQ(walk(good.substr(0, good.size() / 3), 2, pages), PagesWalk::Unreadable);
  EXPECT_EQ(walk(good, 2, pages), PagesWalk::Read);
  // More pages than a real comment takes before it ends: 100,000 pages of one lacing
  // value (28 MB).
  testing::TempDir dir;
  testing::write_ogg(dir / "pages.ogg",
                     {testing::StreamedBytes::of(packets[0]), testing::StreamedBytes::repeated("", "x", 255 * 100'000)},
                     {.segments = 1}, "");
  EXPECT_EQ(walk_file(dir / "pages.ogg", 2, pages), PagesWalk::TooManyPages);
}

TEST(OggPages, MadePagesHoldThePackets) {
  testing::TempDir dir;
  const std::string file = packet_of('f', 200'000);
  // A first page of the file's own stream, and one far later.
  std::string first = pages_of({packet_of('a', 30)}, {.first_granule = 480}).substr(0, 27);
  std::string last = pages_of({packet_of('a', 30)}, {.first_granule = 96'000}).substr(0, 27);
  first[5] = 0x06;  // first page, and the stream's end: taken off
  const auto bytes = [](std::string s) { return track::tags::Segment{0, static_cast<long>(s.size()), -1, s}; };
  const auto range = [](long offset, long length) { return track::tags::Segment{0, length, offset, {}}; };
  const std::vector<track::tags::Packet> packets = {
      {bytes("head"), range(1000, 26)},
      {bytes("\x03vorbis"), range(5000, 70'000), bytes(std::string(600, 'm')), range(100'000, 65'025)},
      {},
  };
  std::string made;
  for (const auto& piece : track::tags::make_pages(packets, first, last)) {
    made += piece.file_offset >= 0 ? file.substr(static_cast<std::size_t>(piece.file_offset), static_cast<std::size_t>(piece.length)) : piece.bytes;
  }
  const auto path = dir / "made.ogg";
  std::ofstream(path, std::ios::binary) << made;
  const auto parts = testing::ogg_parts(path, 3);
  ASSERT_EQ(parts.headers.size(), 3u);
  EXPECT_EQ(parts.headers[0], "head" + file.substr(1000, 26));
  EXPECT_EQ(parts.headers[1], "\x03vorbis" + file.substr(5000, 70'000) + std::string(600, 'm') + file.substr(100'000, 65'025));
  EXPECT_EQ(parts.headers[2], "");
  EXPECT_EQ(parts.rest, "");
  // Page by page: the first page alone with the first packet and its own position; the
  // others at most 255 lacing values, with the last page's position, none the stream's end.
  std::size_t offset = 0;
  for (int page = 0; offset < made.size(); ++page) {
    ASSERT_EQ(made.compare(offset, 4, "OggS"), 0);
    const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(made[offset + i]); };
    std::uint64_t granule = 0;
    for (int i = 0; i < 8; ++i) granule |= static_cast<std::uint64_t>(u8(6 + i)) << (8 * i);
    EXPECT_EQ(granule, page == 0 ? 480u : 96'000u) << "page " << page;
    EXPECT_EQ(u8(5) & 0x04, 0) << "page " << page;
    if (page == 0) {
      EXPECT_EQ(u8(26), 1);
    }
    std::size_t data = 0;
    for (int i = 0; i < u8(26); ++i) data += u8(27 + i);
    offset += 27 + u8(26) + data;
  }
}

}  // namespace
}  // namespace sonavel
