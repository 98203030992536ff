// The asset protocol's answers as a page gets them: the real scheme handler in a web
// view, asked with fetch (whole files, byte ranges, refusals). Needs a display: CTest
// runs this suite under its own X server and bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "asset_page.hpp"
#include "support/picture_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using sonavel::testing::Answer;
using AssetProtocol = sonavel::testing::AssetPage;

// Runs `change` on `path` the moment anyone first reads from it: after the answer was
// made from the size at its open (or its bytes judged), before its body is through.
class OnFirstRead {
 public:
  OnFirstRead(const std::filesystem::path& path, std::function<void()> change) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_ACCESS) < 0) {
      ADD_FAILURE() << "no watch on " << path;
      return;
    }
    watcher_ = std::thread([this, change = std::move(change)] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        if (poll(&p, 1, 50) <= 0) continue;
        change();
        done_ = true;
        return;
      }
    });
  }
  ~OnFirstRead() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Whether the change was made, waiting a little for the watcher on a busy machine.
  bool done() const {
    for (int i = 0; i < 200 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

TEST_F(AssetProtocol, WholeFilesRangesAndUnsatisfiableRanges) {
  sonavel::testing::TempDir dir;
  // Every byte tells its place: a range that is off by one shows.
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(33 + i % 90);
  const auto song = dir.write("Album/song.mp3", content);
  const std::string big_content(3 << 20, 'b');
  const auto big = dir.write("Album/big.flac", big_content);

  struct Case {
    std::filesystem::path path;
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  for (const auto& c : std::initializer_list<Case>{
           {song, "", 200, "", content},
           {song, "bytes=10-19", 206, "bytes 10-19/1000", content.substr(10, 10)},
           {song, "bytes=0-0", 206, "bytes 0-0/1000", content.substr(0, 1)},
           {song, "bytes=998-998", 206, "bytes 998-998/1000", content.substr(998, 1)},
           // Open-ended and up to the last byte: the rest of the file.
           {song, "bytes=990-", 206, "bytes 990-999/1000", content.substr(990)},
           {song, "bytes=500-999", 206, "bytes 500-999/1000", content.substr(500)},
           // Past the end, backwards, a suffix, several ranges, not bytes: 416 with the size.
           {song, "bytes=1000-", 416, "bytes */1000", ""},
           {song, "bytes=5-1000", 416, "bytes */1000", ""},
           {song, "bytes=20-10", 416, "bytes */1000", ""},
           {song, "bytes=-10", 416, "bytes */1000", ""},
           {song, "bytes=0-1,5-6", 416, "bytes */1000", ""},
           {song, "items=0-1", 416, "bytes */1000", ""},
           // A long range that stops before the end is cut to 1 MiB, and says so.
           {big, "bytes=1-2097152", 206, "bytes 1-1048576/3145728", big_content.substr(1, 1 << 20)},
       }) {
    SCOPED_TRACE(c.path.filename().string() + " " + c.range);
    const Answer answer = fetch(c.path, c.range);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.content_range, c.content_range);
    EXPECT_EQ(answer.body.size(), c.body.size());
    EXPECT_TRUE(answer.body == c.body) << "the bytes differ";
  }
}

// A picture is sent up to 32 MiB, any other file up to 4 GiB (the largest buffer the
// page can read it into): beyond, the answer is refused (the page's load fails), while
// a bounded range of the file is still served. The files are sparse: they take no disk.
TEST_F(AssetProtocol, AnswersOverTheirCapAreRefused) {
  sonavel::testing::TempDir dir;
  const auto huge = dir.write("cover.jpg", "JFIF, as far as anyone reads");
  std::filesystem::resize_file(huge, shell::kMaxPictureBytes + 1);
  const Answer whole = fetch(huge);
  EXPECT_EQ(whole.status, 0) << whole.status;
  EXPECT_EQ(fetch(huge, "bytes=0-").status, 0);
  const Answer head = fetch(huge, "bytes=0-3");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "JFIF");
  const Answer tail = fetch(huge, "bytes=33554431-");  // the last 2 bytes
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.content_range, "bytes 33554431-33554432/33554433");

  const auto long_song = dir.write("long.flac", "fLaC");
  std::filesystem::resize_file(long_song, (std::uint64_t{4} << 30) + 1);
  EXPECT_EQ(fetch(long_song).status, 0);
  EXPECT_EQ(fetch(long_song, "bytes=0-").status, 0);
  const Answer seek = fetch(long_song, "bytes=0-3");
  EXPECT_EQ(seek.status, 206);
  EXPECT_EQ(seek.body, "fLaC");
}

// A picture sent whole, or from its start to its end, is judged by the pixels its
// header declares: a 99-byte PNG claiming 20000×20000 is refused as a real picture
// is served; a bounded range of it, which no decoder takes for the picture, is not.
TEST_F(AssetProtocol, PicturesDeclaringTooManyPixelsAreRefusedWhole) {
  sonavel::testing::TempDir dir;
  const auto claiming = dir.write("Album/cover.png", sonavel::testing::png_claiming(20000, 20000));
  EXPECT_EQ(fetch(claiming).status, 0);
  EXPECT_EQ(fetch(claiming, "bytes=0-").status, 0);
  const Answer head = fetch(claiming, "bytes=1-3");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "PNG");

  const std::string real = sonavel::testing::make_picture("png", 600, 600);
  const auto cover = dir.write("Album/folder.png", real);
  const Answer whole = fetch(cover, "", false);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.length, real.size());
  EXPECT_EQ(fetch(cover, "bytes=0-").status, 206);
}

// A picture is judged as the web view decodes it: by its pixels times its frames, its
// blocks walked however large (86 KB of XMP before a GIF's first frame), AVIF by its
// own boxes, whatever the name. Real pictures are sent whole and shown at their size;
// 4.6 KB of GIF holding 200 frames on an 8000 × 8000 screen is refused, as the cover
// lookup refuses it.
TEST_F(AssetProtocol, PicturesAreJudgedByTheirPixelsTimesTheirFrames) {
  namespace fixtures = sonavel::testing;
  sonavel::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;  // "error" for a refused picture
  };
  for (const auto& c : std::initializer_list<Case>{
           {"animation.gif", fixtures::make_animation("gif", 500, 500, 20), "500x500"},
           {"xmp.gif", fixtures::gif_with_xmp(fixtures::make_picture("gif", 600, 600), 86 * 1024), "600x600"},
           {"avif-named.jpg", fixtures::make_avif(600, 600), "600x600"},
           {"sequence.jpg", fixtures::make_animation("avif", 320, 240, 5), "320x240"},
           {"animation.png", fixtures::make_animation("apng", 320, 240, 5), "320x240"},
           {"animation.webp", fixtures::make_animation("webp", 320, 240, 5), "320x240"},
           {"frames.gif", fixtures::gif_animation_claiming(8000, 8000, 200), "error"},
       }) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(std::string("Album/") + c.name, c.bytes);
    const Answer answer = fetch(path);
    if (c.shown == "error") {
      EXPECT_EQ(answer.status, 0);
    } else {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_TRUE(answer.body == c.bytes) << "the bytes differ";
    }
    EXPECT_EQ(show(path), c.shown);
  }
}

// A picture is read once, judged on those bytes and sent from them: one rewritten in
// place the moment it is first read (another user flipping a 99-byte PNG from 1×1 to
// 20000×20000, a GIF's screen from 100×100 to 8000×8000) is refused or sent as it was
// judged, never as it became.
TEST_F(AssetProtocol, APictureRewrittenAfterItsJudgementIsSentAsJudged) {
  namespace fixtures = sonavel::testing;
  sonavel::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string judged;
    std::string rewritten;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"cover.png", fixtures::png_claiming(1, 1), fixtures::png_claiming(20000, 20000)},
           {"folder.gif", fixtures::gif_animation_claiming(100, 100, 200), fixtures::gif_animation_claiming(8000, 8000, 200)},
       }) {
    // The rewrite races the sending of a second read where there is one: a few rounds
    // of each.
    for (const std::string range : {"", "bytes=0-", "", "bytes=0-", "", "bytes=0-", "", "bytes=0-"}) {
      SCOPED_TRACE(std::string(c.name) + " " + range);
      ASSERT_EQ(c.judged.size(), c.rewritten.size());
      const auto path = dir.write(std::string("Album/") + c.name, c.judged);
      OnFirstRead rewrite(path, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, c.rewritten.data(), c.rewritten.size(), 0), static_cast<ssize_t>(c.rewritten.size()));
        ::close(fd);
      });
      const Answer answer = fetch(path, range);
      EXPECT_TRUE(rewrite.done()) << "the file was not read";
      EXPECT_TRUE(answer.status == 0 || answer.body == c.judged)
          << "status " << answer.status << (answer.body == c.rewritten ? ", the rewritten bytes sent" : "");
    }
  }
}

// The size is judged when the answer is made: a file that grows after that (another
// user appends to it, or makes it a sparse file of gigabytes) sends the length judged
// and no byte more, whole or from an offset to the end.
TEST_F(AssetProtocol, AnswersEndAtTheLengthJudgedWhenTheFileGrows) {
  sonavel::testing::TempDir dir;
  const std::uint64_t judged = 4 << 20;
  const std::uint64_t grown = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string content_range;
    std::uint64_t length;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"cover.jpg", "", 200, "", judged},
           {"song.flac", "", 200, "", judged},
           {"open.flac", "bytes=1000-", 206, "bytes 1000-4194303/4194304", judged - 1000},
           {"last.jpg", "bytes=0-4194303", 206, "bytes 0-4194303/4194304", judged},
       }) {
    SCOPED_TRACE(std::string(c.name) + " " + c.range);
    // The pictures start with a real header: a picture sent from its start is judged by it.
    std::string content = sonavel::testing::jpeg_claiming(600, 600);
    content.resize(judged, 'a');
    const auto path = dir.write(c.name, content);
    OnFirstRead grow(path, [&] { std::filesystem::resize_file(path, grown); });
    const Answer answer = fetch(path, c.range, false);
    EXPECT_TRUE(grow.done()) << "the file was not read";
    EXPECT_EQ(std::filesystem::file_size(path), grown);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.content_range, c.content_range);
    EXPECT_EQ(answer.length, c.length);
  }
}

}  // namespace
