// Library scan speed: a generated library of 20,000 files in mixed formats (warm
// page cache), scanned the way the page's command does it, against a bare parallel
// TagLib loop over the same files on the same threads. Ratio = scan time / bare
// time; the walk, the ids, the progress events and the database writes should add
// less than 10%. Also on one thread, and the cover lookup over a folder of 1,000
// tracks.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "libs/database/db_state.hpp"
#include "libs/database/scan.hpp"
#include "libs/track/cover.hpp"
#include "libs/utils.hpp"
#include "support/audio_fixtures.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace sonavel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t LIBRARY_SIZE = 20000;
constexpr std::size_t PER_FOLDER = 100;
constexpr int RUNS = 7;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best time of each of two commands, run in turns so both meet the same moments
// of the machine.
std::pair<double, double> best_of_alternating(int runs, const std::function<double()>& a,
                                              const std::function<double()>& b) {
  double best_a = 1e300, best_b = 1e300;
  for (int i = 0; i < runs; ++i) {
    best_a = std::min(best_a, a());
    best_b = std::min(best_b, b());
  }
  return {best_a, best_b};
}

// Formats TagLib's own FileRef reads, so the bare loop does the same work.
const std::vector<std::string> FORMATS = {"mp3", "m4a", "ogg", "opus", "flac", "wav"};

std::vector<fs::path> make_library(const fs::path& root) {
  testing::TempDir templates;
  std::vector<fs::path> sources;
  for (const auto& ext : FORMATS) {
    for (int variant = 0; variant < 2; ++variant) {
      const auto file = testing::make_audio(templates / fmt::format("t{}.{}", variant, ext), 1.0 + variant);
      testing::TagValues v;
      v.title = fmt::format("Title {}", variant);
      v.album = "Album";
      v.artists = {"Artist", "Guest"};
      v.album_artist = "Artist";
      v.genres = {"Rock"};
      v.date = "2004-03-01";
      v.track = "3/12";
      testing::write_tags(file, v);
      sources.push_back(file);
    }
  }
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < LIBRARY_SIZE; ++i) {
    const auto& source = sources[i % sources.size()];
    const fs::path dest = root / fmt::format("Artist {:03}", i / PER_FOLDER) /
                          fmt::format("{:05} track{}", i, source.extension().string());
    if (i % PER_FOLDER == 0) fs::create_directories(dest.parent_path());
    fs::copy_file(source, dest);
    files.push_back(dest);
  }
  return files;
}

// The reference: TagLib reading tags and audio properties of every file in parallel.
double bare_taglib(const std::vector<fs::path>& files) {
  std::atomic<std::size_t> read{0};
  const auto start = Clock::now();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      TagLib::FileRef ref(files[i].c_str(), true, TagLib::AudioProperties::Average);
      if (!ref.isNull() && ref.tag() && !ref.tag()->title().isEmpty() && ref.audioProperties()) ++read;
    }
  });
  const double s = seconds_since(start);
  if (read != files.size()) fmt::print("  (bare loop read {} of {} files)\n", read.load(), files.size());
  return s;
}

// The whole scan on a new library file: walk, skip check, ids, reads, progress, writes.
double full_scan(const fs::path& root) {
  testing::TempDir db_dir;
  testing::FakeApp app;
  shell::WindowOptions main_window;
  main_window.label = "main";
  app.create_window(main_window);
  DBState state(open_library_database(db_dir / "sonavel.db").value());
  const auto start = Clock::now();
  auto result = import_library(app, state, {root.string()}, false);
  const double s = seconds_since(start);
  if (!result || result->track_count != LIBRARY_SIZE) {
    fmt::print("  scan failed: {}\n", result ? fmt::format("{} tracks", result->track_count) : result.error().display());
  }
  return s;
}

void compare(const std::vector<fs::path>& files, const fs::path& root, const char* label) {
  const auto [bare, scan] =
      best_of_alternating(RUNS, [&] { return bare_taglib(files); }, [&] { return full_scan(root); });
  const double n = static_cast<double>(files.size());
  fmt::print("{}: scan {:.0f} files/s ({:.3f} s), reference bare TagLib loop {:.0f} files/s ({:.3f} s): "
             "ratio {:.3f} (goal <= 1.10)\n",
             label, n / scan, scan, n / bare, bare, scan / bare);
}

void cover_lookup() {
  testing::TempDir dir;
  const auto seed = testing::make_audio(dir / "seed.mp3");
  std::vector<std::string> tracks;
  for (int i = 0; i < 1000; ++i) {
    const auto file = dir / "album" / fmt::format("{:04}.mp3", i);
    if (i == 0) fs::create_directories(file.parent_path());
    fs::copy_file(seed, file);
    tracks.push_back(file.string());
  }
  testing::TempDir image;
  fs::copy_file(image.write("c.jpg", testing::make_image("jpg")), dir / "album" / "cover.jpg");
  // First lookup of each track (a tag read and a walk of the 1,000-entry folder),
  // then the same lookups again from the thread's cache.
  auto start = Clock::now();
  for (const auto& t : tracks) (void)track::get_cover(t);
  const double cold = seconds_since(start);
  start = Clock::now();
  for (const auto& t : tracks) (void)track::get_cover(t);
  const double warm = seconds_since(start);
  fmt::print("cover lookup, folder of 1000 tracks: first lookup {:.3f} ms per track, cached {:.2f} µs per track\n",
             cold * 1e3 / 1000, warm * 1e6 / 1000);
}

}  // namespace

int main() {
  testing::TempDir library;
  auto start = Clock::now();
  const auto files = make_library(library.path());
  fmt::print("generated {} files ({}) in {:.1f} s\n", files.size(), fmt::join(FORMATS, ", "), seconds_since(start));
  (void)bare_taglib(files);  // warm the page cache

  compare(files, library.path(), fmt::format("{} threads", tbb::this_task_arena::max_concurrency()).c_str());
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    compare(files, library.path(), "1 thread");
  }
  cover_lookup();
  return 0;
}
