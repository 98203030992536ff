// Library query speed: each command as the page calls it (through the shell's bridge,
// then written as the reply the window hands to the web view) against the sqlite3 command-line shell printing
// the same rows as JSON from the same file. Ratio < 1: faster than the reference.
//
// Two roads to the page are measured: "to reply text" is the plain JSON envelope that
// goes through the script-message reply (a page that cannot fetch out of band), and
// "out of band" is the road the page takes when its web-process extension is there:
// the call asks for a bulk answer, the track list comes packed, and a large answer is
// written to a sealed memory file kept for the page to fetch (the page receives only
// its id in the reply). Figures are best of seven calls in one process; for the whole
// library also the first call in a fresh process, which is what a start of the
// program pays (the reference starts a fresh process for every run).
//
// Memory: the resident size of a fresh process with the library open, and again after
// 20 out-of-band get_all_tracks; what it has grown by is held against the goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/database/queries.hpp"
#include "plugins/db.hpp"
#include "shell/bridge.hpp"
#include "shell/ipc.hpp"
#include "shell/memory.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;
using namespace sonavel;
using Clock = std::chrono::steady_clock;

namespace {

// Best of seven: one slow moment of the machine must not make a ratio.
constexpr int RUNS = 7;

double best_of(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

Track bench_track(std::size_t i) {
  Track t;
  t.id = fmt::format("{:08x}-0000-3000-8000-{:012x}", i, i * 7919);
  t.path = fmt::format("/home/user/Music/Artist {}/Album {}/{:02} Track title number {}.flac", i % 500, i % 4000,
                       i % 20, i);
  t.title = fmt::format("Track title number {}", i);
  t.album = fmt::format("Album {}", i % 4000);
  t.album_artist = fmt::format("Artist {}", i % 500);
  t.artists = {t.album_artist, "Featured Guest"};
  t.genres = {i % 3 ? "Rock" : "Jazz"};
  t.year = static_cast<std::uint16_t>(1960 + i % 60);
  t.duration = static_cast<std::uint32_t>(120 + i % 300);
  t.track_no = static_cast<std::uint32_t>(i % 20 + 1);
  t.track_of = 20;
  t.disk_no = 1;
  t.is_compilation = i % 10 == 0;
  return t;
}

void fill(const fs::path& file, std::size_t n) {
  auto conn = open_library_database(file).value();
  auto tx = db::Transaction::begin(*conn).value();
  for (std::size_t i = 0; i < n; ++i) (void)insert_track(*conn, bench_track(i));
  (void)tx.commit();
}

// The reference: sqlite3 -json reading the statement from a file, output discarded.
double reference_ms(const fs::path& db, const fs::path& dir, const std::string& sql) {
  const fs::path script = dir / "query.sql";
  std::ofstream(script) << sql << ";\n";
  const std::string command =
      fmt::format("sqlite3 -json '{}' < '{}' > '{}'", db.string(), script.string(), (dir / "query.json").string());
  return best_of(RUNS, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 failed\n");
  });
}

struct Timing {
  double command;      // the command through the bridge, up to its answer
  double reply;        // the same plus the plain reply text the window hands to the web view
  double out_of_band;  // the page's road: asked for in bulk, the answer sealed for the page to fetch
};

// Calls a command the way the window does: through the bridge, waiting for its answer.
shell::CommandReply call(sonavel::testing::FakeApp& app, const std::string& command, const shell::Json& args,
                         bool bulk = false) {
  shell::Bridge bridge(app, app.plugins_, nullptr, app.context_.origin());
  std::promise<shell::CommandReply> answer;
  auto future = answer.get_future();
  bridge.invoke({"database", command, args, "main", app.context_.origin(), bulk},
                [&answer](shell::CommandReply reply) { answer.set_value(std::move(reply)); });
  return future.get();
}

// The page's road, as the window takes it for a call that can fetch out of band: the
// window's own answer writes the reply on the thread that finished the command, and
// the bridge then lets go of the call.
std::string out_of_band_text(sonavel::testing::FakeApp& app, const std::shared_ptr<shell::BulkStore>& store,
                             const std::string& command, const shell::Json& args) {
  shell::Bridge bridge(app, app.plugins_, nullptr, app.context_.origin());
  std::promise<std::string> answer;
  auto future = answer.get_future();
  bridge.invoke({"database", command, args, "main", app.context_.origin(), true},
                shell::page_answer(store, shell::kBulkReplyMinBytes,
                                   [&answer](std::string text) { answer.set_value(std::move(text)); }));
  std::string text = future.get();
  if (!text.starts_with(R"({"ok":true,)")) std::abort();
  return text;
}

Timing command_ms(sonavel::testing::FakeApp& app, const std::string& command, const shell::Json& args) {
  Timing t{};
  t.command = best_of(RUNS, [&] {
    auto r = call(app, command, args);
    if (!r) std::fprintf(stderr, "%s failed: %s\n", command.c_str(), r.error().dump().c_str());
  });
  t.reply = best_of(RUNS, [&] {
    const std::string text = shell::page_reply_text(call(app, command, args));
    if (!text.starts_with(R"({"ok":true,)")) std::abort();
  });
  auto store = std::make_shared<shell::BulkStore>();
  t.out_of_band = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    const auto start = Clock::now();
    (void)out_of_band_text(app, store, command, args);
    t.out_of_band = std::min(t.out_of_band, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    store->clear();  // the page has fetched it
  }
  return t;
}

void report(const std::string& label, Timing ours, double reference, const char* goal = "") {
  std::printf("%-30s command %8.1f ms (ratio %.2f)   to reply text %8.1f ms (ratio %.2f%s)   out of band %8.1f ms "
              "(ratio %.2f%s)   reference sqlite3 -json %8.1f ms\n",
              label.c_str(), ours.command, ours.command / reference, ours.reply, ours.reply / reference, goal,
              ours.out_of_band, ours.out_of_band / reference, goal, reference);
  std::fflush(stdout);
}

struct Library {
  fs::path dir;
  sonavel::testing::FakeApp app{0, 0};  // the program's own runtime
  explicit Library(std::size_t n) {
    char pattern[] = "/tmp/sonavel-bench-XXXXXX";
    dir = mkdtemp(pattern);
    fill(dir / "sonavel.db", n);
    open();
  }
  // An existing library folder (a child process measuring a first call).
  explicit Library(fs::path existing) : dir(std::move(existing)), owned(false) { open(); }
  ~Library() {
    if (owned) fs::remove_all(dir);
  }
  fs::path db() const { return dir / "sonavel.db"; }

 private:
  bool owned = true;
  void open() {
    (void)app.add_plugin(plugins::database_plugin(dir));
    while (!app.try_state<DBState>()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// In a child process: the first get_all_tracks of the process on `dir`, printed in ms.
int first_call_child(const fs::path& dir, bool bulk) {
  Library lib(dir);
  auto store = std::make_shared<shell::BulkStore>();
  const auto start = Clock::now();
  if (bulk) {
    (void)out_of_band_text(lib.app, store, "get_all_tracks", shell::Json::object());
  } else {
    const std::string text = shell::page_reply_text(call(lib.app, "get_all_tracks", shell::Json::object()));
    if (!text.starts_with(R"({"ok":true,)")) std::abort();
  }
  std::printf("%.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return 0;
}

// Best of seven first calls, each in a fresh process.
double first_call_ms(const char* self, const fs::path& dir, bool bulk) {
  const std::string command = fmt::format("'{}' --first-call '{}' {}", self, dir.string(), bulk ? 1 : 0);
  double best = 1e300;
  for (int i = 0; i < RUNS; ++i) {
    FILE* child = popen(command.c_str(), "r");
    double ms = 0;
    if (!child || std::fscanf(child, "%lf", &ms) != 1) std::fprintf(stderr, "first call failed\n");
    if (child) pclose(child);
    if (ms > 0) best = std::min(best, ms);
  }
  return best;
}

// Resident memory of this process in MB (VmRSS).
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

constexpr int MEMORY_CALLS = 20;

// In a child process: resident memory with the library at `dir` open, before and after
// MEMORY_CALLS out-of-band get_all_tracks, each payload fetched by its id as the page
// does (the web process maps it; this side closes its copy). Prints "before after" in MB.
int memory_child(const fs::path& dir) {
  Library lib(dir);
  auto store = std::make_shared<shell::BulkStore>();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = resident_mb();
  const auto trims = shell::trims_made();
  for (int i = 0; i < MEMORY_CALLS; ++i) {
    const shell::Json reply = shell::Json::parse(out_of_band_text(lib.app, store, "get_all_tracks", shell::Json::object()));
    if (!reply.contains("bulk") || !store->take(reply["bulk"].get<std::string>())) std::abort();
  }
  // The bridge lets go of each call just after its answer (and trims after a large
  // one): waited for, a few seconds at most.
  const auto settled = Clock::now() + std::chrono::seconds(5);
  while (shell::trims_made() < trims + MEMORY_CALLS && Clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("%.1f %.1f\n", before, resident_mb());
  return 0;
}

void report_memory(const char* self, const fs::path& dir, std::size_t n) {
  const std::string command = fmt::format("'{}' --memory '{}'", self, dir.string());
  double before = 0, after = 0;
  FILE* child = popen(command.c_str(), "r");
  if (!child || std::fscanf(child, "%lf %lf", &before, &after) != 2) std::fprintf(stderr, "memory run failed\n");
  if (child) pclose(child);
  std::printf("%-30s resident memory after %d out-of-band calls: start %6.1f MB, after %6.1f MB, grown %6.1f MB%s\n",
              fmt::format("get_all_tracks {}", n).c_str(), MEMORY_CALLS, before, after, after - before,
              n == 100000 ? " (goal <= 50 MB)" : "");
  std::fflush(stdout);
}

}  // namespace

// Whether the sqlite3 command-line shell runs (its version line is read and dropped).
static bool have_sqlite_shell() {
  FILE* out = ::popen("sqlite3 -version", "r");
  if (!out) return false;
  char line[256];
  while (std::fgets(line, sizeof line, out)) {
  }
  return ::pclose(out) == 0;
}

// `get_tracks` of `k` ids on a library of `n` tracks, `calls` times in a row on the
// page's road (out of band): prints the median and the best in ms. Run in turns with
// another build or setting for an A/B on the same moments of the machine.
int get_tracks_child(std::size_t n, std::size_t k, int calls) {
  Library lib(n);
  shell::Json ids = shell::Json::array();
  for (std::size_t j = 0; j < k; ++j) ids.push_back(j % 50 == 49 ? "missing-" + std::to_string(j) : bench_track((k - j) * 3 % n).id);
  auto store = std::make_shared<shell::BulkStore>();
  std::vector<double> times;
  std::vector<long> faults;
  const auto minor_faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  for (int i = 0; i < calls; ++i) {
    const long faults_before = minor_faults();
    const auto start = Clock::now();
    (void)out_of_band_text(lib.app, store, "get_tracks", {{"ids", ids}});
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    store->clear();
    faults.push_back(minor_faults() - faults_before);
  }
  std::sort(times.begin(), times.end());
  std::sort(faults.begin(), faults.end());
  std::printf("get_tracks %zu ids of %zu: median %.1f ms, best %.1f ms, median %ld page faults a call, over %d calls\n",
              k, n, times[times.size() / 2], times.front(), faults[faults.size() / 2], calls);
  return 0;
}

// With arguments, only the library sizes named (e.g. `bench_database 100000`).
int main(int argc, char** argv) {
  // As the program runs: the allocator set up before anything else (children too).
  if (!shell::setup_allocator()) std::printf("the allocator refused the program's settings\n");
  if (argc == 3 && std::string_view(argv[1]) == "--get-tracks") return get_tracks_child(50000, 16000, std::atoi(argv[2]));
  if (argc == 4 && std::string_view(argv[1]) == "--first-call") return first_call_child(argv[2], argv[3][0] == '1');
  if (argc == 3 && std::string_view(argv[1]) == "--memory") return memory_child(argv[2]);
  if (!have_sqlite_shell()) {
    std::printf("sqlite3 command-line shell not found; nothing measured\n");
    return 0;
  }
  std::vector<std::size_t> sizes = {10000u, 50000u, 100000u};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  for (std::size_t n : sizes) {
    Library lib(n);
    const char* goal = n == 100000 ? ", goal <= 1.00" : "";
    const double reference = reference_ms(lib.db(), lib.dir, "SELECT * FROM tracks");
    report(fmt::format("get_all_tracks {}", n), command_ms(lib.app, "get_all_tracks", shell::Json::object()),
           reference, goal);
    const double first_plain = first_call_ms(argv[0], lib.dir, false);
    const double first_bulk = first_call_ms(argv[0], lib.dir, true);
    std::printf("%-30s first call of a process: to reply text %8.1f ms (ratio %.2f%s)   out of band %8.1f ms "
                "(ratio %.2f%s)\n",
                fmt::format("get_all_tracks {}", n).c_str(), first_plain, first_plain / reference, goal, first_bulk,
                first_bulk / reference, goal);
    std::fflush(stdout);
    report_memory(argv[0], lib.dir, n);
    if (n != 50000) continue;
    report("get_artists 50000", command_ms(lib.app, "get_artists", shell::Json::object()),
           reference_ms(lib.db(), lib.dir,
                        "SELECT DISTINCT album_artist FROM tracks WHERE is_compilation = 0 ORDER BY CASE WHEN "
                        "upper(substr(album_artist, 1, 1)) BETWEEN 'A' AND 'Z' THEN 0 ELSE 1 END, album_artist "
                        "COLLATE NOCASE"));
    report("get_compilation_albums 50000", command_ms(lib.app, "get_compilation_albums", shell::Json::object()),
           reference_ms(lib.db(), lib.dir,
                        "SELECT * FROM tracks WHERE is_compilation = 1 ORDER BY album, disk_no, track_no"));
    for (std::size_t k : {1000u, 5000u, 16000u}) {
      // Ids spread over the library, in reverse order, with a few repeats and misses.
      shell::Json ids = shell::Json::array();
      std::string in, order;
      for (std::size_t j = 0; j < k; ++j) {
        const std::string id = j % 50 == 49 ? "missing-" + std::to_string(j) : bench_track((k - j) * 3 % n).id;
        ids.push_back(id);
        in += fmt::format("{}'{}'", j ? "," : "", id);
        order += fmt::format("WHEN '{}' THEN {} ", id, j);
      }
      // The reference runs the one-statement form that orders inside the database.
      report(fmt::format("get_tracks {} ids", k), command_ms(lib.app, "get_tracks", {{"ids", ids}}),
             reference_ms(lib.db(), lib.dir,
                          "SELECT * FROM tracks WHERE id IN (" + in + ") ORDER BY CASE id " + order + "END"));
    }
  }
  return 0;
}
