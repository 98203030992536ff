#include "plugins/cover.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "libs/track/cover.hpp"
#include "shell/asset_scope.hpp"
#include "support/audio_fixtures.hpp"
#include "support/cpu_time.hpp"
#include "support/fake_app.hpp"
#include "support/peak_memory.hpp"
#include "support/picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using testing::PictureSpec;
using testing::TempDir;

std::string data_url(const std::string& word, const std::string& bytes) {
  return "data:" + word + ";base64," + track::base64_encode(bytes);
}

// A small real picture in `format` (what ffmpeg writes, by extension).
std::string image(const std::string& format) { return testing::make_image(format == "jpeg" ? "jpg" : format); }

struct CoverPlugin : ::testing::Test {
  testing::FakeApp app;
  TempDir dir;
  CoverPlugin() { app.add_plugin(plugins::cover_plugin()); }
  Json cover(const fs::path& path) { return app.invoke("cover", "get_cover", {{"path", path.string()}}).value(); }
};

TEST_F(CoverPlugin, EmbeddedPicturesOfEveryTagKind) {
  const auto jpg = testing::make_image("jpg");
  for (const std::string ext : {"mp3", "aac", "wav", "m4a", "ogg", "opus", "flac"}) {
    SCOPED_TRACE(ext);
    const auto file = testing::make_audio(dir / ext / ("song." + ext));
    testing::add_pictures(file, {{3, "image/jpeg", jpg}});
    dir.write(ext + "/cover.png", "not used: the embedded picture wins");
    EXPECT_EQ(cover(file), Json(data_url("jpg", jpg)));
  }
}

TEST_F(CoverPlugin, PictureTypePreferenceAndImageWords) {
  const auto png = testing::make_image("png");
  const auto gif = testing::make_image("gif");
  struct Case {
    std::string name;
    std::vector<PictureSpec> pictures;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"illustration", {{4, "image/jpeg", "back"}, {18, "image/png", png}}, data_url("png", png)},
      {"other-before-icon", {{1, "image/gif", image("gif")}, {0, "image/gif", gif}}, data_url("gif", gif)},
      {"tiff", {{3, "image/tiff", image("tiff")}}, data_url("tiff", image("tiff"))},
      {"upper-case-mime", {{3, "IMAGE/BMP", image("bmp")}}, data_url("bmp", image("bmp"))},
      // The type word follows the MIME type; the picture is judged by its bytes.
      {"jpeg-named-png", {{3, "image/png", image("jpg")}}, data_url("png", image("jpg"))},
      // A front cover without a known image type ends the embedded search.
      {"webp-front", {{3, "image/webp", image("webp")}, {18, "image/png", png}}, nullptr},
      {"no-mime", {{3, "", png}}, nullptr},
      // A picture of no format known ends the search too.
      {"not-a-picture", {{3, "image/png", "x"}, {18, "image/png", png}}, nullptr},
      {"only-back", {{4, "image/png", png}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = testing::make_audio(dir / c.name / "a.mp3");
    testing::add_pictures(file, c.pictures);
    EXPECT_EQ(cover(file), c.expected);
  }
}

// A compressed picture frame whose stream is broken: TagLib gives it as a picture of
// type "other" with no bytes, and the reader as TagLib gives it. It hides no picture
// after it.
TEST_F(CoverPlugin, APictureTagLibCouldNotInflateHidesNoLaterOne) {
  const auto jpg = image("jpg");
  const auto audio = testing::make_audio(dir / "plain.mp3");
  const std::string broken = testing::id3_compressed_frame("APIC", "not a zlib stream", 3000, 4);
  const std::string other = testing::id3_frame("APIC", std::string("\0image/jpeg\0\x00\0", 14) + jpg, 4);
  const std::string frames = testing::id3_frame("TIT2", "\x03" "Title", 4) + broken + other;
  const auto file = dir / "broken.mp3";
  testing::write_sparse(file, {{testing::id3_tag_header(4, 0, static_cast<std::uint32_t>(frames.size())) + frames}}, audio);
  const auto tags = track::read_file_tags(file, {.properties = false, .pictures = true});
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->pictures.size(), 2u);
  EXPECT_TRUE(tags->pictures[0].data.empty());
  EXPECT_EQ(tags->pictures[0].type, 0);
  dir.write("cover.png", image("png"));
  EXPECT_EQ(cover(file), Json(data_url("jpg", jpg)));
}

TEST_F(CoverPlugin, FolderImages) {
  // No usable tag: the folder is searched; names compare lower-cased, extensions exactly.
  const auto a = testing::make_audio(dir / "a/song.mp3");
  dir.write("a/cover.PNG", image("png"));
  dir.write("a/cover-art.jpg", image("jpg"));
  dir.write("a/Cover.jpg", image("jpg"));
  EXPECT_EQ(cover(a), Json((dir / "a/Cover.jpg").string()));

  // An image in a subfolder counts too.
  const auto b = testing::make_audio(dir / "b/song.flac");
  dir.write("b/scans/front.jpg", image("jpg"));
  EXPECT_EQ(cover(b), Json((dir / "b/scans/front.jpg").string()));

  // The embedded search failing on a webp front cover falls back to the folder.
  const auto c = testing::make_audio(dir / "c/song.mp3");
  testing::add_pictures(c, {{3, "image/webp", image("webp")}});
  dir.write("c/folder.gif", image("gif"));
  EXPECT_EQ(cover(c), Json((dir / "c/folder.gif").string()));

  // A missing file still finds its folder's image; without one the answer is null.
  dir.write("d/album.bmp", image("bmp"));
  EXPECT_EQ(cover(dir / "d/missing.mp3"), Json((dir / "d/album.bmp").string()));
  fs::create_directories(dir / "e");
  EXPECT_EQ(cover(dir / "e/missing.mp3"), Json(nullptr));

  // A folder whose name begins with a dot is never searched.
  const auto hidden = testing::make_audio(dir / ".hidden/song.ogg");
  dir.write(".hidden/cover.jpg", image("jpg"));
  EXPECT_EQ(cover(hidden), Json(nullptr));

  // No folder to search: a bare name, the root, the empty path.
  for (const char* path : {"song-without-folder.mp3", "/", ""}) EXPECT_EQ(cover(path), Json(nullptr)) << path;
}

TEST_F(CoverPlugin, AFifoOrDeviceInPlaceOfTheTrackIsNeitherWaitedOnNorRead) {
  // Whoever may write into a library folder can put either there. A device node of the
  // test's own (the zero device's numbers, endless to read) takes root to make.
  fs::create_directories(dir / "fifo");
  fs::create_directories(dir / "device");
  ASSERT_EQ(mkfifo((dir / "fifo/song.mp3").c_str(), 0600), 0);
  const bool have_device = mknod((dir / "device/song.mp3").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  for (const std::string folder : {"fifo", "device"}) {
    if (folder == "device" && !have_device) continue;
    SCOPED_TRACE(folder);
    dir.write(folder + "/cover.jpg", image("jpg"));
    auto answer = std::async(std::launch::async, [&] { return cover(dir / folder / "song.mp3"); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a waiting open go before failing.
      const int writer = ::open((dir / folder / "song.mp3").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      answer.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the cover lookup waited on the node";
      continue;
    }
    EXPECT_EQ(answer.get(), Json((dir / folder / "cover.jpg").string()));
  }
}

// What a folder image can cost is judged before it is read: a picture of a gigabyte
// (sparse: it takes no disk) is no cover, nor is a FIFO under a cover's name; the next
// cover-named image is.
TEST_F(CoverPlugin, AFolderImageOverTheSizeCapIsNoCover) {
  const std::string jpg = testing::make_image("jpg");
  struct Case {
    std::string name;
    std::uint64_t size;  // the real picture made this long; 0 for a FIFO
    bool cover;
  };
  for (const auto& [name, size, is_cover] : std::initializer_list<Case>{
           {"small", jpg.size(), true},
           {"at-cap", shell::kMaxPictureBytes, true},
           {"over-cap", shell::kMaxPictureBytes + 1, false},
           {"gigabyte", std::uint64_t{1} << 30, false},
           {"fifo", 0, false},
       }) {
    SCOPED_TRACE(name);
    const auto song = testing::make_audio(dir / name / "song.mp3");
    const auto image = dir / name / "cover.jpg";
    if (size == 0) {
      ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
    } else {
      dir.write(name + "/cover.jpg", jpg);
      fs::resize_file(image, size);
    }
    EXPECT_EQ(track::folder_cover(song), is_cover ? std::optional<std::string>(image.string()) : std::nullopt);
    if (is_cover) continue;
    // A cover of the right size beside it is found instead.
    dir.write(name + "/scans/front.jpg", jpg);
    EXPECT_EQ(cover(song), Json((dir / name / "scans/front.jpg").string()));
  }
}

// A picture is judged by the size its header declares, not by its bytes: a few bytes
// that claim gigapixels are no cover, in the folder or embedded (the folder is
// searched then); real artwork of 36 megapixels is.
TEST_F(CoverPlugin, APictureClaimingMorePixelsThanArtworkIsNoCover) {
  struct Case {
    std::string name;
    std::string ext;
    std::string mime;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"png", "png", "image/png", testing::png_claiming(20000, 20000)},
      {"jpeg", "jpg", "image/jpeg", testing::jpeg_claiming(20000, 20000)},
      {"bmp-one-column", "bmp", "image/bmp", testing::bmp_claiming(1, 0x7fffffff)},
      {"bmp-one-row", "bmp", "image/bmp", testing::bmp_claiming(0x7fffffff, 1)},
  };
  const std::string folder_image = image("jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the folder, alone.
    const auto beside = testing::make_audio(dir / c.name / "folder/song.mp3");
    dir.write(c.name + "/folder/cover." + c.ext, c.bytes);
    EXPECT_EQ(cover(beside), Json(nullptr));
    // Embedded: the folder's cover instead, or none.
    const auto embedded = testing::make_audio(dir / c.name / "embedded/song.mp3");
    testing::add_pictures(embedded, {{3, c.mime, c.bytes}});
    EXPECT_EQ(cover(embedded), Json(nullptr));
    const auto with_folder = testing::make_audio(dir / c.name / "with-folder/song.mp3");
    testing::add_pictures(with_folder, {{3, c.mime, c.bytes}});
    dir.write(c.name + "/with-folder/folder.jpg", folder_image);
    EXPECT_EQ(cover(with_folder), Json((dir / c.name / "with-folder/folder.jpg").string()));
  }

  // A real 6000×6000 picture (of one colour: small on disk) is a cover either way.
  const std::string big = testing::make_picture("png", 6000, 6000);
  const auto song = testing::make_audio(dir / "real/song.flac");
  dir.write("real/cover.png", big);
  EXPECT_EQ(cover(song), Json((dir / "real/cover.png").string()));
  const auto tagged = testing::make_audio(dir / "real-embedded/song.mp3");
  testing::add_pictures(tagged, {{3, "image/png", big}});
  EXPECT_EQ(cover(tagged), Json(data_url("png", big)));
}

// A picture over the byte cap in the tag is no cover either; the folder is searched.
// Its bytes are a hole in the file: what a tag may declare costs nothing to make.
TEST_F(CoverPlugin, AnEmbeddedPictureOverTheByteCapLeavesTheFolder) {
  const std::string png = image("png");
  const std::uint32_t content = shell::kMaxPictureBytes + 1024 * 1024;  // 33 MiB
  std::string head = "ID3\x03";
  head += std::string(2, '\0');
  const std::uint32_t tag_size = 10 + content;
  for (int shift = 21; shift >= 0; shift -= 7) head.push_back(static_cast<char>((tag_size >> shift) & 0x7f));
  head += "APIC";
  for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(content >> shift));
  head += std::string(2, '\0');
  head += std::string("\0image/png\0\x03\0", 13) + png;

  const auto audio = testing::make_audio(dir / "plain.mp3");
  const auto song = dir / "album/song.mp3";
  dir.write("album/song.mp3", head);
  fs::resize_file(song, 10 + tag_size);
  {
    std::ofstream out(song, std::ios::binary | std::ios::app);
    out << testing::read_file(audio);
  }
  dir.write("album/cover.jpg", image("jpg"));

  // The lookup's work, on all threads, and what it holds: the declared picture is
  // neither decoded nor read (a read alone would hold its 33 MiB).
  const auto peak_before = testing::peak_memory();
  const double start = testing::process_cpu_seconds();
  EXPECT_EQ(cover(song), Json((dir / "album/cover.jpg").string()));
  EXPECT_LT(testing::process_cpu_seconds() - start, 1.0);
  EXPECT_LT(testing::peak_memory() - peak_before, 16 << 20) << "bytes more at the peak";
}

TEST_F(CoverPlugin, ResultsAreKeptForTheWholeProcess) {
  const auto file = testing::make_audio(dir / "s/song.mp3");
  EXPECT_EQ(track::get_cover(file.string()), std::nullopt);
  testing::add_pictures(file, {{3, "image/png", image("png")}});
  dir.write("s/cover.png", image("png"));
  // The miss is remembered, on every thread.
  EXPECT_EQ(track::get_cover(file.string()), std::nullopt);
  std::optional<std::string> elsewhere = "unset";
  std::thread([&] { elsewhere = track::get_cover(file.string()); }).join();
  EXPECT_EQ(elsewhere, std::nullopt);
}

TEST_F(CoverPlugin, CacheIsBoundedLeastRecentlyUsedOut) {
  // Lookups of many tracks with big pictures keep at most the cache's size: the
  // oldest results go, and a track looked up again is read again.
  const std::string big = image("jpg") + std::string(1024 * 1024, 'j');
  const auto first = testing::make_audio(dir / "big/0.mp3");
  testing::add_pictures(first, {{3, "image/jpeg", big}});
  const std::size_t n = track::COVER_CACHE_BYTES / (big.size() * 4 / 3) + 8;
  std::vector<fs::path> files = {first};
  for (std::size_t i = 1; i < n; ++i) {
    files.push_back(dir / "big" / (std::to_string(i) + ".mp3"));
    fs::copy_file(first, files.back());
  }
  for (const auto& f : files) ASSERT_EQ(track::get_cover(f.string()), data_url("jpg", big));
  EXPECT_LE(track::cover_cache().bytes(), track::COVER_CACHE_BYTES);
  // The first and the last file get another picture: the first is read again, the
  // last (the most recent) is still remembered.
  for (const auto& f : {first, files.back()}) {
    fs::remove(f);
    testing::make_audio(f);
    testing::add_pictures(f, {{3, "image/png", image("png")}});
  }
  EXPECT_EQ(track::get_cover(first.string()), data_url("png", image("png")));
  EXPECT_EQ(track::get_cover(files.back().string()), data_url("jpg", big));
}

TEST(CoverCache, KeepsTheMostRecentWithinItsSize) {
  const std::size_t entry = track::CoverCache::cost("a", std::string(100, 'x'));
  track::CoverCache cache(3 * entry);
  cache.insert("a", std::string(100, 'x'));
  cache.insert("b", std::string(100, 'x'));
  cache.insert("c", std::nullopt);  // a miss is kept too, and costs less
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.find("a"));  // a is now more recent than b
  cache.insert("d", std::string(100, 'x'));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_EQ(cache.find("a"), std::optional<std::optional<std::string>>(std::string(100, 'x')));
  EXPECT_EQ(cache.find("c"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_LE(cache.bytes(), 3 * entry);
  // Replacing an entry counts it once; an entry bigger than the cache is not kept.
  cache.insert("a", std::string(10, 'y'));
  EXPECT_LE(cache.bytes(), 3 * entry);
  cache.insert("huge", std::string(4 * entry, 'z'));
  EXPECT_FALSE(cache.find("huge"));
  EXPECT_TRUE(cache.find("a"));

  // Many threads at once: the size holds and nothing breaks.
  track::CoverCache shared(50 * entry);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 300);
        if (!shared.find(key)) shared.insert(key, std::string(static_cast<std::size_t>(i % 150), 'v'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(shared.bytes(), 50 * entry);
  EXPECT_GT(shared.size(), 0u);
}

TEST_F(CoverPlugin, FolderSearchStaysNearTheTrack) {
  // Two levels of folders below the track's folder are searched ...
  const auto a = testing::make_audio(dir / "a/song.mp3");
  dir.write("a/Artwork/Scans/front.jpg", image("jpg"));
  EXPECT_EQ(cover(a), Json((dir / "a/Artwork/Scans/front.jpg").string()));
  // ... but not deeper: a track at the top of a big tree never walks all of it.
  const auto b = testing::make_audio(dir / "b/song.mp3");
  dir.write("b/x/y/z/cover.jpg", image("jpg"));
  EXPECT_EQ(cover(b), Json(nullptr));
  // A subfolder with more entries than the walk looks at: the folder's own cover is
  // still found, whichever the file system lists first.
  const auto c = testing::make_audio(dir / "c/song.mp3");
  fs::create_directories(dir / "c/many");
  for (int i = 0; i < 5000; ++i) std::ofstream(dir / "c/many" / (std::to_string(i) + ".png"));
  dir.write("c/cover.jpg", image("jpg"));
  EXPECT_EQ(cover(c), Json((dir / "c/cover.jpg").string()));
}

TEST_F(CoverPlugin, PathArgumentIsRequired) {
  EXPECT_EQ(app.invoke("cover", "get_cover", Json::object()).error(),
            Json("invalid args `path` for command `get_cover`: command get_cover missing required key path"));
  EXPECT_FALSE(app.invoke("cover", "get_cover", {{"path", 5}}));
}

}  // namespace
}  // namespace sonavel
