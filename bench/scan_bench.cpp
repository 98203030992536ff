// Library scan speed: a generated library of 20,000 files in mixed formats (warm
// page cache), scanned the way the page's command does it, against a bare parallel
// TagLib loop over the same files on the same threads. Ratio = scan time / bare
// time; the walk, the ids, the progress events and the database writes should add
// less than 10%. Also on one thread, and the cover lookup over a folder of 1,000
// tracks.
//
// A second library holds FLAC, MP3 and M4A files each with a 1 to 2 MB embedded
// picture, as bought music often has: its scan against the bare loop over the same
// files should cost no more than the small files' (goal 1.3), and the page faults
// each took are printed beside it. The process's allocator is set up as the
// program's own (`shell::setup_allocator`), since that decides what reading large
// tag blocks costs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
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
#include "shell/memory.hpp"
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

// Minor page faults of the whole process so far.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults of the last run of each side, for the report.
long last_bare_faults = 0;
long last_scan_faults = 0;

// The reference: TagLib reading tags and audio properties of every file in parallel,
// in a process of its own with the allocator as it comes (a plain program using
// TagLib), which times itself: `bench_scan --bare-loop ROOT THREADS` prints the
// seconds and page faults of one loop over the files under ROOT.
int bare_loop_child(const fs::path& root, int threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::atomic<std::size_t> read{0};
  const long faults = minor_faults();
  const auto start = Clock::now();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      TagLib::FileRef ref(files[i].c_str(), true, TagLib::AudioProperties::Average);
      if (!ref.isNull() && ref.tag() && !ref.tag()->title().isEmpty() && ref.audioProperties()) ++read;
    }
  });
  const double s = seconds_since(start);
  fmt::print("{:.6f} {} {}\n", s, minor_faults() - faults, read.load());
  return 0;
}

std::string self_path;

double bare_taglib(const std::vector<fs::path>& files, const fs::path& root, int threads) {
  const std::string command = fmt::format("'{}' --bare-loop '{}' {}", self_path, root.string(), threads);
  FILE* child = popen(command.c_str(), "r");
  double s = 1e300;
  std::size_t read = 0;
  if (!child || std::fscanf(child, "%lf %ld %zu", &s, &last_bare_faults, &read) != 3)
    fmt::print("  bare loop failed\n");
  if (child) pclose(child);
  if (read != files.size()) fmt::print("  (bare loop read {} of {} files)\n", read, files.size());
  return s;
}

// The whole scan on a new library file: walk, skip check, ids, reads, progress, writes.
double full_scan(const fs::path& root, std::size_t expected) {
  testing::TempDir db_dir;
  testing::FakeApp app;
  shell::WindowOptions main_window;
  main_window.label = "main";
  app.create_window(main_window);
  DBState state(open_library_database(db_dir / "sonavel.db").value());
  const long faults = minor_faults();
  const auto start = Clock::now();
  auto result = import_library(app, state, {root.string()}, false);
  const double s = seconds_since(start);
  last_scan_faults = minor_faults() - faults;
  if (!result || result->track_count != expected) {
    fmt::print("  scan failed: {}\n", result ? fmt::format("{} tracks", result->track_count) : result.error().display());
  }
  return s;
}

// The scan on `threads` threads (as many as the pool allows: limit it around the call)
// against the reference on as many.
void compare(const std::vector<fs::path>& files, const fs::path& root, int threads, const std::string& label,
             double goal = 1.10) {
  const auto [bare, scan] =
      best_of_alternating(RUNS, [&] { return bare_taglib(files, root, threads); }, [&] { return full_scan(root, files.size()); });
  const double n = static_cast<double>(files.size());
  fmt::print("{}: scan {:.0f} files/s ({:.3f} s, {} page faults), reference bare TagLib loop {:.0f} files/s "
             "({:.3f} s, {} page faults): ratio {:.3f} (goal <= {:.2f})\n",
             label, n / scan, scan, last_scan_faults, n / bare, bare, last_bare_faults, scan / bare, goal);
  std::fflush(stdout);
}

// Files with pictures as bought music carries them.
constexpr std::size_t PICTURE_LIBRARY_SIZE = 600;
const std::vector<std::string> PICTURE_FORMATS = {"flac", "mp3", "m4a"};

// A JPEG of noise (it does not compress) of `width` x `height`: about 1 MB a megapixel.
std::string noise_jpeg(const fs::path& dir, int width, int height) {
  const fs::path file = dir / fmt::format("noise{}x{}.jpg", width, height);
  testing::run_command(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i 'nullsrc=s={}x{},geq=random(1)*255:random(1)*255:random(1)*255' "
      "-frames:v 1 -q:v 3 '{}'",
      width, height, file.string()));
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> make_picture_library(const fs::path& root) {
  testing::TempDir templates;
  std::vector<std::string> pictures;
  for (const auto& [w, h] : {std::pair{1050, 1000}, std::pair{1250, 1200}, std::pair{1450, 1400}})
    pictures.push_back(noise_jpeg(templates.path(), w, h));
  std::vector<fs::path> sources;
  for (const auto& ext : PICTURE_FORMATS) {
    for (std::size_t variant = 0; variant < pictures.size(); ++variant) {
      const auto file = testing::make_audio(templates / fmt::format("p{}.{}", variant, ext), 1.0 + variant);
      testing::TagValues v;
      v.title = fmt::format("Title {}", variant);
      v.album = "Album";
      v.artists = {"Artist"};
      v.album_artist = "Artist";
      v.track = "1/10";
      testing::write_tags(file, v);
      testing::add_pictures(file, {{3, "image/jpeg", pictures[variant]}});
      sources.push_back(file);
    }
  }
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < PICTURE_LIBRARY_SIZE; ++i) {
    const auto& source = sources[i % sources.size()];
    const fs::path dest = root / fmt::format("Album {:02}", i / 50) / fmt::format("{:04} track{}", i, source.extension().string());
    if (i % 50 == 0) fs::create_directories(dest.parent_path());
    fs::copy_file(source, dest);
    files.push_back(dest);
  }
  return files;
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

// `bench_scan pictures`: only the library with large pictures.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--bare-loop") return bare_loop_child(argv[2], std::atoi(argv[3]));
  self_path = fs::canonical("/proc/self/exe").string();
  const bool pictures_only = argc > 1 && std::string_view(argv[1]) == "pictures";
  // As the program runs: the allocator set up before anything else.
  if (!shell::setup_allocator()) fmt::print("the allocator refused the program's settings\n");
  const int cores = tbb::this_task_arena::max_concurrency();
  const std::string threads = fmt::format("{} threads", cores);
  {
    testing::TempDir library;
    const auto start = Clock::now();
    const auto files = make_picture_library(library.path());
    fmt::print("generated {} files ({}) with 1-2 MB embedded pictures in {:.1f} s\n", files.size(),
               fmt::join(PICTURE_FORMATS, ", "), seconds_since(start));
    (void)bare_taglib(files, library.path(), cores);  // warm the page cache
    compare(files, library.path(), cores, "large pictures, " + threads, 1.30);
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    compare(files, library.path(), 1, "large pictures, 1 thread", 1.30);
  }
  if (pictures_only) return 0;
  testing::TempDir library;
  auto start = Clock::now();
  const auto files = make_library(library.path());
  fmt::print("generated {} files ({}) in {:.1f} s\n", files.size(), fmt::join(FORMATS, ", "), seconds_since(start));
  (void)bare_taglib(files, library.path(), cores);  // warm the page cache

  compare(files, library.path(), cores, threads);
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    compare(files, library.path(), 1, "1 thread");
  }
  cover_lookup();
  return 0;
}
