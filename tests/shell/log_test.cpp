/*
 * Tests the shell's logger from record to bytes: format_line turns a level, target, message and
 * time into one bracketed line with a coloured level, Filter decides which levels pass for which
 * targets, install routes each admitted record to every sink, and FileSink writes lines to a
 * size-capped file. set_clock fixes the time so lines compare byte for byte. Tests that install a
 * logger uninstall it and reset the clock themselves, since install and set_clock are free
 * functions whose effect outlasts the test.
 */
#include "shell/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
using shell::log::Level;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;

// 2024-03-05 07:08:09 UTC
const system_clock::time_point kFixed = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};

// The level name alone is wrapped in ANSI colour codes: 31 (red) for Error, 33 (yellow) for Warn,
// and 37 (white) for Info, Debug and Trace.
TEST(LogFormat, LineBytesPerLevel) {
  struct Case {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Error, "[2024-03-05][07:08:09][\x1b[31mERROR\x1b[0m][sonavel::plugins::db] it broke"},
      {Level::Warn, "[2024-03-05][07:08:09][\x1b[33mWARN\x1b[0m][sonavel::plugins::db] it broke"},
      {Level::Info, "[2024-03-05][07:08:09][\x1b[37mINFO\x1b[0m][sonavel::plugins::db] it broke"},
      {Level::Debug, "[2024-03-05][07:08:09][\x1b[37mDEBUG\x1b[0m][sonavel::plugins::db] it broke"},
      {Level::Trace, "[2024-03-05][07:08:09][\x1b[37mTRACE\x1b[0m][sonavel::plugins::db] it broke"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::log::format_line({c.level, "sonavel::plugins::db", "it broke", kFixed}), c.expected);
  }
}

// Control characters in a message are written escaped: a value cannot end the line
// and begin a forged one, nor colour or move anything on a terminal. The line's own
// colour sequences stay, and a text that is already escaped (a quoted path) is kept.
TEST(LogFormat, ControlCharactersInTheMessageAreEscaped) {
  // The prefix every Info line of this target gets; each case then checks only the message part
  // after it.
  const std::string head = "[2024-03-05][07:08:09][\x1b[37mINFO\x1b[0m][sonavel::plugins::db] ";
  struct Case {
    std::string message, written;
  } cases[] = {
      {"Creating playlist \"a\n[2024-03-05][07:08:09][\x1b[31mERROR\x1b[0m][sonavel] forged\" (0 tracks)",
       "Creating playlist \"a\\n[2024-03-05][07:08:09][\\x1b[31mERROR\\x1b[0m][sonavel] forged\" (0 tracks)"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"c1 \u009b31m red \u0085 next", "c1 \\u{9b}31m red \\u{85} next"},
      {"accents \u00e9\u00a0\u266b stay", "accents \u00e9\u00a0\u266b stay"},
      {"  - \"/music/a\\nb\\u{1b}.mp3\"", "  - \"/music/a\\nb\\u{1b}.mp3\""},
  };
  for (const auto& [message, written] : cases) {
    SCOPED_TRACE(written);
    EXPECT_EQ(shell::log::format_line({Level::Info, "sonavel::plugins::db", message, kFixed}), head + written);
  }
}

TEST(LogFilter, InfoAndAboveQuietTargetOnlyErrors) {
  // The quiet target, and any target below it by "::", passes only Error; every other target
  // passes Info and above. So Warn from "taglib::mpeg" is refused while Error passes, and
  // "taglibx" is not below "taglib", so its Info passes.
  shell::log::Filter filter{Level::Info, "taglib"};
  EXPECT_TRUE(filter.admits(Level::Info, "sonavel::libs::utils"));
  EXPECT_TRUE(filter.admits(Level::Warn, "sonavel::libs::utils"));
  EXPECT_FALSE(filter.admits(Level::Debug, "sonavel::libs::utils"));
  EXPECT_FALSE(filter.admits(Level::Warn, "taglib"));
  EXPECT_FALSE(filter.admits(Level::Warn, "taglib::mpeg"));
  EXPECT_TRUE(filter.admits(Level::Error, "taglib::mpeg"));
  EXPECT_TRUE(filter.admits(Level::Info, "taglibx"));  // a sibling name, not below it
}

TEST(LogFacility, WritesFormattedLinesToEverySinkWithTheInstalledClock) {
  std::vector<std::string> a, b;
  // Installed before any record is logged, so every line carries the fixed time; it is reset with
  // nullptr once the records are in.
  shell::log::set_clock([] { return kFixed; });
  // One sink keeps the formatted line, the other only the record's target; both get the same
  // admitted records, so a and b hold two entries each.
  shell::log::install({Level::Info, "taglib"},
                      {[&](const shell::log::Record&, std::string_view line) { a.emplace_back(line); },
                       [&](const shell::log::Record& r, std::string_view) { b.emplace_back(r.target); }});
  shell::log::info("sonavel::plugins::config", "Config updated");
  shell::log::debug("sonavel::plugins::config", "not written");
  shell::log::warn("taglib", "not written either");
  shell::log::error("taglib", "bad {}", 42);
  // After uninstall nothing reaches a sink, and enabled reports false even for Error.
  shell::log::uninstall();
  shell::log::info("sonavel::plugins::config", "after uninstall");
  shell::log::set_clock(nullptr);

  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], "[2024-03-05][07:08:09][\x1b[37mINFO\x1b[0m][sonavel::plugins::config] Config updated");
  EXPECT_EQ(a[1], "[2024-03-05][07:08:09][\x1b[31mERROR\x1b[0m][taglib] bad 42");
  EXPECT_EQ(b, (std::vector<std::string>{"sonavel::plugins::config", "taglib"}));
  EXPECT_FALSE(shell::log::enabled(Level::Error, "x"));
}

TEST(LogFacility, RecordsLoggedFromInsideASinkAreDroppedNotDeadlocked) {
  std::vector<std::string> lines;
  // The sink logs from inside itself; that inner record is dropped rather than fed back to the
  // sink or left waiting, so only the two outer messages arrive, in order.
  shell::log::install({}, {[&](const shell::log::Record& r, std::string_view) {
                        lines.emplace_back(r.message);
                        shell::log::error("inner", "from a sink");
                      }});
  shell::log::info("outer", "first");
  shell::log::info("outer", "second");
  shell::log::uninstall();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

// ---------------------------------------------------------------- file sink

class LogFileSink : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "sonavel.log";
};

// The limit is 50000 bytes: an existing file of 49999 is kept, one of 50000 or more is emptied
// when the sink opens it.
TEST_F(LogFileSink, FileAtOrOverTheLimitWhenOpenedIsBegunAnew) {
  struct Case {
    std::size_t existing;
    bool kept;
  } cases[] = {{49999, true}, {50000, false}, {70000, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    dir.write("sonavel.log", std::string(c.existing, 'x'));
    shell::log::FileSink sink(path);
    EXPECT_EQ(std::filesystem::file_size(path), c.kept ? c.existing : 0);
  }
  // 49994 bytes plus a 6-byte line reach the limit exactly: appended.
  dir.write("sonavel.log", std::string(49994, 'x'));
  // Each line is written with a trailing newline: 49994 + 6 = 50000, exactly at the limit, so it
  // is appended.
  shell::log::FileSink sink(path);
  sink.write_line("hello");
  EXPECT_EQ(read_file(path), std::string(49994, 'x') + "hello\n");
}

TEST_F(LogFileSink, WriteThatWouldPassTheLimitGoesToANewFile) {
  // The second argument is the limit in bytes.
  shell::log::FileSink sink(path, 20);
  sink.write_line("123456789");   // 10 bytes
  sink.write_line("abcdefghi");   // 20 bytes: exactly the limit, same file
  EXPECT_EQ(read_file(path), "123456789\nabcdefghi\n");
  sink.write_line("z");           // would make 22: new file
  EXPECT_EQ(read_file(path), "z\n");
  // A line longer than the limit still goes into an empty file whole.
  sink.write_line(std::string(30, 'L'));
  EXPECT_EQ(read_file(path), std::string(30, 'L') + "\n");
  sink.write_line("next");
  EXPECT_EQ(read_file(path), "next\n");
}

TEST_F(LogFileSink, KeepsWritingWhenTheFileIsDeletedOrItsFolderRemoved) {
  // The file and its missing folder are made again at the write that finds them gone.
  shell::log::FileSink sink(dir / "logs" / "sonavel.log");
  sink.write_line("one");
  std::filesystem::remove(dir / "logs" / "sonavel.log");
  sink.write_line("two");
  EXPECT_EQ(read_file(dir / "logs" / "sonavel.log"), "two\n");
  std::filesystem::remove_all(dir / "logs");
  sink.write_line("three");
  EXPECT_EQ(read_file(dir / "logs" / "sonavel.log"), "three\n");
}

// A FIFO in the log's place, with no reader (opening it to write would wait for one)
// and with one (it would take the lines): neither holds up a line or gets one.
TEST_F(LogFileSink, AFifoInTheLogsPlaceNeitherHoldsUpALineNorTakesOne) {
  // Written from a child, so an open that waits for a reader hangs only the child; the parent
  // waits about five seconds (500 × 10 ms), then kills it and fails.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    shell::log::FileSink sink(path);
    sink.write_line("one");
    sink.write_line("two");
    ::_exit(0);
  }
  int status = -1;
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "a line waited for the FIFO's reader";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A nonblocking read end gives the FIFO a reader; a read of 0 or -1 means no line reached it.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    shell::log::FileSink sink(path);
    sink.write_line("three");
  }
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the FIFO got a line";
  ::close(reader);
  EXPECT_TRUE(std::filesystem::is_fifo(path)) << "what stands in the log's place is left as it is";
}

TEST_F(LogFileSink, ServesAsALoggerSinkAndAppendsAcrossRuns) {
  dir.write("sonavel.log", "old\n");
  // sink() adapts the FileSink to the logger's sink type; the "old" line staying shows a file
  // under the limit is appended to across runs.
  shell::log::FileSink file(path);
  shell::log::set_clock([] { return kFixed; });
  shell::log::install({}, {file.sink()});
  shell::log::info("t", "m");
  shell::log::uninstall();
  shell::log::set_clock(nullptr);
  EXPECT_EQ(read_file(path), "old\n[2024-03-05][07:08:09][\x1b[37mINFO\x1b[0m][t] m\n");
}

}  // namespace
