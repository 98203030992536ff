// The program's own small files: bounded, non-blocking reads; atomic, private writes.
#include "shell/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell/log.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell::files::ReadResult;
using sonavel::testing::read_file;
using sonavel::testing::TempDir;

// Mode bits in octal ("600"), or "none".
std::string mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? fmt::format("{:o}", st.st_mode & 07777) : "none";
}

// The process's umask for one test.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFiles, WhatTheWritersCreateIsPrivateWhatExistsKeepsItsMode) {
  const Umask umask(022);
  TempDir dir;
  // The atomic writer: every missing folder 0700, the file 0600.
  const fs::path config = dir / "home/.config/app/settings.toml";
  ASSERT_EQ(shell::files::write_file_atomically(config, "a = 1\n"), std::error_code());
  for (const fs::path& folder : {dir / "home", dir / "home/.config", dir / "home/.config/app"}) {
    EXPECT_EQ(mode_of(folder), "700") << folder;
  }
  EXPECT_EQ(mode_of(config), "600");
  EXPECT_EQ(names_in(dir / "home/.config/app"), std::vector<std::string>{"settings.toml"});

  // The log file and its folder.
  {
    shell::log::FileSink sink(dir / "logs/app.log");
    sink.write_line("one");
  }
  EXPECT_EQ(mode_of(dir / "logs"), "700");
  EXPECT_EQ(mode_of(dir / "logs/app.log"), "600");

  // An empty file made for a library to fill.
  ASSERT_EQ(shell::files::create_private_file(dir / "library.db"), std::error_code());
  EXPECT_EQ(mode_of(dir / "library.db"), "600");

  // What the user made, or chose to share, stays as it is.
  fs::create_directories(dir / "shared");
  fs::permissions(dir / "shared", static_cast<fs::perms>(0755));
  dir.write("shared/settings.toml", "a = 0\n");
  fs::permissions(dir / "shared/settings.toml", static_cast<fs::perms>(0644));
  dir.write("shared/app.log", "old line\n");
  fs::permissions(dir / "shared/app.log", static_cast<fs::perms>(0640));
  dir.write("shared/library.db", "rows");
  fs::permissions(dir / "shared/library.db", static_cast<fs::perms>(0644));
  ASSERT_EQ(shell::files::write_file_atomically(dir / "shared/settings.toml", "a = 2\n"), std::error_code());
  {
    shell::log::FileSink sink(dir / "shared/app.log");
    sink.write_line("two");
  }
  ASSERT_EQ(shell::files::create_private_file(dir / "shared/library.db"), std::error_code());
  EXPECT_EQ(mode_of(dir / "shared"), "755");
  EXPECT_EQ(mode_of(dir / "shared/settings.toml"), "644");
  EXPECT_EQ(mode_of(dir / "shared/app.log"), "640");
  EXPECT_EQ(mode_of(dir / "shared/library.db"), "644");
  EXPECT_EQ(read_file(dir / "shared/settings.toml"), "a = 2\n");
  EXPECT_EQ(read_file(dir / "shared/app.log"), "old line\ntwo\n");
  EXPECT_EQ(read_file(dir / "shared/library.db"), "rows");
}

TEST(ReadSmallFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir;
  constexpr std::size_t kLimit = 1024;
  dir.write("fits", std::string(kLimit, 'x'));
  dir.write("one byte more", std::string(kLimit + 1, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link to fifo");
  fs::create_symlink(dir / "fits", dir / "link to file");
  fs::create_symlink("/dev/zero", dir / "link to device");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    ReadResult::Status status;
    const char* reason;
  } cases[] = {
      {"fits", ReadResult::Status::Read, ""},
      {"link to file", ReadResult::Status::Read, ""},
      {"missing", ReadResult::Status::Missing, ""},
      {"one byte more", ReadResult::Status::TooLarge, "the file is larger than 1024 bytes"},
      {"fifo", ReadResult::Status::NotRegular, "a FIFO"},
      {"link to fifo", ReadResult::Status::NotRegular, "a FIFO"},
      {"link to device", ReadResult::Status::NotRegular, "a device"},
      {"folder", ReadResult::Status::NotRegular, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO read would wait for a writer for ever: bound the wait, then free it.
    auto read = std::async(std::launch::async, [&] { return shell::files::read_small_file(dir / c.name, kLimit); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the read blocked";
      continue;
    }
    const ReadResult result = read.get();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.bytes, c.status == ReadResult::Status::Read ? std::string(kLimit, 'x') : "");
  }
}

TEST(ReadSmallFile, AHugeFileCostsOneBoundedRead) {
  TempDir dir;
  dir.write("huge", "");
  fs::resize_file(dir / "huge", 4ull << 30);  // sparse: 4 GiB of zeros
  const auto before = sonavel::testing::bytes_read_by_thread();
  const ReadResult result = shell::files::read_small_file(dir / "huge", 1 << 20);
  const auto read = sonavel::testing::bytes_read_by_thread() - before;
  EXPECT_EQ(result.status, ReadResult::Status::TooLarge);
  EXPECT_LE(read, (1u << 20) + 8192) << "read " << read << " bytes for a limit of 1 MiB";
}

}  // namespace
