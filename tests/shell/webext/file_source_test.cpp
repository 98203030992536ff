// Files opened for the page's media elements: the table of URLs and descriptors, and
// the GStreamer source element that reads them, through GStreamer itself (the one the
// web view plays with).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/webext/file_source.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::webext::kFileUrlPrefix;
using shell::webext::PlayableFiles;
using shell::webext::playable_files;
using shell::webext::register_file_source;
using shell::webext::set_block_reader_for_testing;
using sonavel::testing::TempDir;

int open_read(const std::filesystem::path& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string read_all(int fd) {
  std::string out(4096, '\0');
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(PlayableFiles, UrlsNameTheirFileUntilReleased) {
  TempDir dir;
  PlayableFiles files;
  const int first = open_read(dir.write("a.bin", "first file"));
  const int second = open_read(dir.write("b.bin", "second file"));
  auto a = files.put(1, first);
  auto b = files.put(1, second);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->starts_with(kFileUrlPrefix));
  // 128 random bits in hex, one URL per file.
  EXPECT_EQ(a->size(), kFileUrlPrefix.size() + 32);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", kFileUrlPrefix.size()), std::string::npos);
  EXPECT_NE(*a, *b);

  // Each copy is a descriptor of its own, of the right file.
  const int copy = files.dup(*a);
  ASSERT_GE(copy, 0);
  EXPECT_NE(copy, first);
  EXPECT_EQ(read_all(copy), "first file");
  EXPECT_EQ(files.dup(kFileUrlPrefix), -1);
  EXPECT_EQ(files.dup(a->substr(0, a->size() - 1)), -1);
  EXPECT_EQ(files.dup(*a + "0"), -1);

  // Released: the table's descriptor is closed, the copy handed out still reads.
  files.release(*a);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(files.dup(*a), -1);
  EXPECT_EQ(read_all(copy), "first file");
  close(copy);
  EXPECT_EQ(files.size(), 1u);
  files.release(*a);  // twice: nothing more happens
  EXPECT_TRUE(is_open(second));
}

TEST(PlayableFiles, APageKeepsItsNewestFilesAndLosesThemWithItsDocument) {
  TempDir dir;
  const auto path = dir.write("a.bin", "bytes");
  PlayableFiles files(2);
  const int other_fd = open_read(path);
  auto other = files.put(7, other_fd);
  int fds[3];
  std::string urls[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = open_read(path);
    urls[i] = *files.put(1, fds[i]);
  }
  // The oldest of page 1 went; page 7's file is not page 1's to push out.
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_EQ(files.dup(urls[0]), -1);
  EXPECT_TRUE(is_open(fds[1]) && is_open(fds[2]) && is_open(other_fd));
  EXPECT_EQ(files.size(), 3u);

  files.release_page(1);
  EXPECT_FALSE(is_open(fds[1]) || is_open(fds[2]));
  EXPECT_EQ(files.size(), 1u);
  const int copy = files.dup(*other);
  EXPECT_GE(copy, 0);
  close(copy);
}

// --- the source element, in GStreamer ----------------------------------------

class FileSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto registered = register_file_source();
    ASSERT_TRUE(registered) << registered.error();
  }

  // The URL of `path` opened for page `page` in the process's table.
  static std::string opened(const std::filesystem::path& path, std::uint64_t page = 1) {
    auto url = playable_files().put(page, open_read(path));
    EXPECT_TRUE(url) << url.error();
    return url.value_or("");
  }

  static std::string factory_of(GstElement* element) {
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    return factory ? GST_OBJECT_NAME(factory) : "";
  }
};

// Reads `length` bytes at `offset` from the element in pull mode, as a demuxer does.
std::optional<std::string> pull(GstPad* pad, guint64 offset, guint length) {
  GstBuffer* buffer = nullptr;
  if (gst_pad_get_range(pad, offset, length, &buffer) != GST_FLOW_OK) return std::nullopt;
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  std::string out(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
  return out;
}

TEST_F(FileSource, ReadsAnyRangeOfTheOpenedFile) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  const auto path = dir.write("long.bin", content);
  const std::string url = opened(path);
  GstElement* source = gst_element_make_from_uri(GST_URI_SRC, url.c_str(), nullptr, nullptr);
  ASSERT_EQ(factory_of(source), "sonavelfilesrc");
  GstPad* pad = gst_element_get_static_pad(source, "src");
  ASSERT_EQ(gst_element_set_state(source, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE(gst_pad_activate_mode(pad, GST_PAD_MODE_PULL, TRUE));
  gint64 size = 0;
  EXPECT_TRUE(gst_element_query_duration(source, GST_FORMAT_BYTES, &size));
  EXPECT_EQ(size, static_cast<gint64>(content.size()));
  struct Case {
    guint64 offset;
    guint length;
    std::optional<std::string> expected;
  } cases[] = {
      {0, 4, content.substr(0, 4)},
      {50000, 10, content.substr(50000, 10)},
      {99990, 100, content.substr(99990)},  // cut at the end
      {100000, 10, std::nullopt},           // past it: end of stream
      {7, 4, content.substr(7, 4)},         // back again
  };
  EXPECT_EQ(playable_files().bytes_read(url), 0);
  for (const auto& c : cases) EXPECT_EQ(pull(pad, c.offset, c.length), c.expected) << c.offset;
  // What was read is counted for the page, which sees a slow read go on by it.
  EXPECT_EQ(playable_files().bytes_read(url), 4 + 10 + 10 + 4);
  EXPECT_EQ(playable_files().bytes_read(url + "0"), -1);
  gst_pad_activate_mode(pad, GST_PAD_MODE_PULL, FALSE);
  gst_object_unref(pad);
  gst_element_set_state(source, GST_STATE_NULL);
  gst_object_unref(source);
  playable_files().release(url);
}

TEST_F(FileSource, ClaimsNoOtherDataUrl) {
  for (const char* uri : {"data:text/plain,hello", "data:application/x-sonavel-file", "data:,"}) {
    GstElement* element = gst_element_make_from_uri(GST_URI_SRC, uri, nullptr, nullptr);
    EXPECT_NE(factory_of(element), "sonavelfilesrc") << uri;
    if (element) gst_object_unref(element);
  }
}

// A player's pipeline: GStreamer's own playbin, without sound.
class Pipeline {
 public:
  // `in_time`: the sink plays at the clock's pace, as a sound card does.
  explicit Pipeline(const std::string& uri, bool in_time = false)
      : playbin_(gst_element_factory_make("playbin", nullptr)) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", in_time ? TRUE : FALSE, nullptr);
    g_object_set(playbin_, "uri", uri.c_str(), "audio-sink", sink, "video-sink", gst_element_factory_make("fakesink", nullptr),
                 nullptr);
  }
  ~Pipeline() {
    gst_element_set_state(playbin_, GST_STATE_NULL);
    gst_object_unref(playbin_);
  }
  GstElement* get() const { return playbin_; }

  // Pauses it (or seeks) and waits until it is ready; the error's text when it fails.
  std::optional<std::string> settle() {
    GstBus* bus = gst_element_get_bus(playbin_);
    auto types = static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, types);
    gst_object_unref(bus);
    if (!message) return "no answer";
    std::optional<std::string> failure;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      failure = error ? error->message : "error";
      g_clear_error(&error);
    }
    gst_message_unref(message);
    return failure;
  }

 private:
  GstElement* playbin_;
};

TEST_F(FileSource, PlaysSeeksAndKeepsReadingAfterTheRelease) {
  TempDir dir;
  const auto path = sonavel::testing::make_audio(dir / "tone.flac", 4.0);
  const std::string url = opened(path);
  Pipeline player(url);
  gst_element_set_state(player.get(), GST_STATE_PAUSED);
  ASSERT_EQ(player.settle(), std::nullopt);
  gint64 duration = 0;
  ASSERT_TRUE(gst_element_query_duration(player.get(), GST_FORMAT_TIME, &duration));
  EXPECT_NEAR(static_cast<double>(duration) / GST_SECOND, 4.0, 0.1);

  // The page moves on while the pipeline still plays: it reads on, seeks included.
  playable_files().release(url);
  ASSERT_TRUE(gst_element_seek_simple(player.get(), GST_FORMAT_TIME,
                                      static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 3 * GST_SECOND));
  ASSERT_EQ(player.settle(), std::nullopt);
  gint64 position = 0;
  ASSERT_TRUE(gst_element_query_position(player.get(), GST_FORMAT_TIME, &position));
  EXPECT_NEAR(static_cast<double>(position) / GST_SECOND, 3.0, 0.1);

  // A new pipeline on the released URL gets nothing.
  Pipeline late(url);
  gst_element_set_state(late.get(), GST_STATE_PAUSED);
  EXPECT_EQ(late.settle(), "The file is no longer open for the page.");
}

// --- a slow disk -------------------------------------------------------------------

// A disk that reads `rate` bytes a second, on a clock of its own: every block the
// source reads moves the clock on by the time it takes, and the page's look at the
// count of bytes read (once a second, as the player polls it while a start is
// watched) is taken whenever the clock passes a whole second. In real time a 44 MB
// header at 200 kB/s would take almost four minutes.
struct SlowDiskState {
  std::string url;
  double rate = 1;
  double clock = 0;
  double next_look = 1;
  std::int64_t seen = 0;
  double seen_at = 0;
  double longest_still = 0;
};

class SlowDisk {
 public:
  SlowDisk(std::string url, double rate) {
    std::lock_guard lock(mutex_);
    state_ = SlowDiskState{.url = std::move(url), .rate = rate};
    set_block_reader_for_testing(&SlowDisk::read);
  }
  ~SlowDisk() { set_block_reader_for_testing(nullptr); }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // Seconds of reading so far.
  double clock() const {
    std::lock_guard lock(mutex_);
    return state_.clock;
  }
  // The longest the page saw the count stand still between its looks, in seconds.
  double longest_still() const {
    std::lock_guard lock(mutex_);
    return state_.longest_still;
  }

 private:
  static ssize_t read(int fd, void* buffer, std::size_t length, off_t offset) {
    {
      std::lock_guard lock(mutex_);
      SlowDiskState& s = state_;
      // The looks that fall within this block see the count from before it.
      const double done = s.clock + static_cast<double>(length) / s.rate;
      for (; s.next_look <= done; s.next_look += 1) {
        const std::int64_t count = playable_files().bytes_read(s.url);
        if (count != s.seen) {
          s.seen = count;
          s.seen_at = s.next_look;
        }
        s.longest_still = std::max(s.longest_still, s.next_look - s.seen_at);
      }
      s.clock = done;
    }
    return pread(fd, buffer, length, offset);
  }

  static inline std::mutex mutex_;
  static inline SlowDiskState state_;
};

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// A 3 s FLAC whose header holds `count` pictures of `size` bytes (a JPEG mark, then
// zeros that take no room on disk) before its audio. The pipeline reads each picture
// block in one request.
std::filesystem::path flac_with_pictures(const TempDir& dir, int count, std::uint32_t size) {
  namespace t = sonavel::testing;
  const auto plain = t::make_audio(dir / "plain.flac", 3.0);
  const std::string bytes = t::read_file(plain);
  const std::string meta = t::flac_metadata(plain);
  std::vector<t::SparsePiece> pieces{{meta}};
  for (int i = 0; i < count; ++i) {
    const std::string mime = "image/jpeg";
    std::string body = big_endian(3) + big_endian(static_cast<std::uint32_t>(mime.size())) + mime + big_endian(0) +
                       big_endian(600) + big_endian(600) + big_endian(24) + big_endian(0) + big_endian(size);
    const std::uint32_t length = static_cast<std::uint32_t>(body.size()) + size;
    const char type = static_cast<char>(i + 1 == count ? 0x86 : 0x06);
    pieces.push_back({type + big_endian(length).substr(1) + body + "\xFF\xD8", size - 2});
  }
  pieces.push_back({bytes.substr(meta.size())});
  const auto path = dir / "pictures.flac";
  t::write_sparse(path, pieces);
  return path;
}

// Pictures of 14.5 MB are one request each of the pipeline, which on a slow disk reads
// for over a minute: the page, which renews its start bound while the count of bytes
// read grows, must see it grow as the blocks come, not once the request returns.
TEST_F(FileSource, ASlowDiskIsSeenReadingAsItGoesAndTheTrackPlays) {
  TempDir dir;
  constexpr std::uint32_t kPicture = 14'500'000;
  constexpr double kRate = 200'000;
  const auto path = flac_with_pictures(dir, 3, kPicture);
  const std::string url = opened(path);
  SlowDisk disk(url, kRate);
  Pipeline player(url, true);
  gst_element_set_state(player.get(), GST_STATE_PAUSED);
  ASSERT_EQ(player.settle(), std::nullopt);
  // The whole header was read through the slow disk, and every look saw it go on.
  EXPECT_GE(disk.clock(), 3 * kPicture / kRate);
  EXPECT_LE(disk.longest_still(), 1.0) << "the page saw no read for that long; a start stands at most 20 s";

  // It plays: the position moves on.
  gst_element_set_state(player.get(), GST_STATE_PLAYING);
  gint64 position = 0;
  for (int i = 0; i < 100 && position < GST_SECOND / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!gst_element_query_position(player.get(), GST_FORMAT_TIME, &position)) position = 0;
  }
  EXPECT_GE(position, GST_SECOND / 2);
  playable_files().release(url);
}

}  // namespace
