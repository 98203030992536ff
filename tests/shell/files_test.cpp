// The program's own small files: bounded, non-blocking reads; atomic, private writes.
#include "shell/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "shell/log.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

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

// What stands at a name: kind, node and device number, to tell it is still the same one.
std::string node_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  return fmt::format("mode {:o}, inode {}, device {}:{}", st.st_mode, st.st_ino, major(st.st_rdev), minor(st.st_rdev));
}

// A listening socket of the test's own at `path`; the descriptor, or -1.
int bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.native().size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The program's own files (settings, window state, log) go only into a regular file,
// or where nothing stands yet: a link there may lead into the user's dotfiles, but a
// device, FIFO, socket or folder, at the name or behind a link, is neither written to
// nor replaced, and the write says what stands there.
TEST(OwnFiles, OnlyARegularFileOrANewOneIsWrittenWhereverALinkLeads) {
  TempDir dir;
  // The nodes links lead to, all the test's own: a device (the null device's numbers),
  // a FIFO with a reader that would see any byte written into it, a folder, a socket.
  const bool have_device = ::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int fifo_reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_reader, 0);
  dir.write("folder/inside", "kept");
  const int socket_fd = bind_socket(dir / "socket");
  ASSERT_GE(socket_fd, 0);
  dir.write("dotfiles/settings.toml", "old = 1\n");
  fs::permissions(dir / "dotfiles/settings.toml", static_cast<fs::perms>(0640));
  fs::create_directory(dir / "own");

  const std::string link_error = "it is a link to a {0}, not to a regular file; the {0} is left as it is";
  const std::string node_error = "it is a {}, not a regular file, and is left as it is";
  struct Case {
    const char* name;      // written to: a link in own/ to `leads_to`, else this node itself
    const char* leads_to;  // below the temporary folder
    std::string error;     // empty: written
  } cases[] = {
      {"link to device", "device", fmt::format(fmt::runtime(link_error), "device")},
      {"link to fifo", "fifo", fmt::format(fmt::runtime(link_error), "FIFO")},
      {"link to folder", "folder", fmt::format(fmt::runtime(link_error), "folder")},
      {"link to socket", "socket", fmt::format(fmt::runtime(link_error), "socket")},
      {"link to nothing yet", "made/new.toml", ""},
      {"link into dotfiles", "dotfiles/settings.toml", ""},
      {"fifo", nullptr, fmt::format(fmt::runtime(node_error), "FIFO")},
      {"device", nullptr, fmt::format(fmt::runtime(node_error), "device")},
      {"folder", nullptr, fmt::format(fmt::runtime(node_error), "folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!have_device && std::string_view(c.name).find("device") != std::string_view::npos) continue;
    const fs::path node = c.leads_to ? dir / c.leads_to : dir / c.name;
    const fs::path path = c.leads_to ? dir / "own" / c.name : node;
    if (c.leads_to) fs::create_symlink(node, path);
    const std::string before = node_at(node);

    // Bounded: a write into a FIFO would wait for ever.
    auto written = std::async(std::launch::async, [&] { return shell::files::write_file_atomically(path, "new = 2\n"); });
    ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the write blocked";
    const std::error_code error = written.get();
    EXPECT_EQ(error ? error.message() : "", c.error);
    const std::error_code refusal = shell::files::refuse_not_regular(path);
    EXPECT_EQ(refusal ? refusal.message() : "", c.error);

    // The log: nothing written, the node not even opened, one line saying why.
    ::testing::internal::CaptureStderr();
    {
      shell::log::FileSink sink(path);
      sink.write_line("a line");
      sink.write_line("another line");
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      EXPECT_EQ(said, fmt::format("The log file {:?} is not written: {}\n", path.string(), c.error));
    } else {
      EXPECT_EQ(said, "");
    }

    if (c.leads_to) {
      EXPECT_EQ(fs::read_symlink(path), node) << "the link stays a link";
    }
    if (!c.error.empty()) {
      EXPECT_EQ(node_at(node), before) << "the node stays as it was";
    } else {
      // The link's target, new or the user's own, holds the text; the user's mode stays.
      EXPECT_EQ(read_file(node), "new = 2\na line\nanother line\n");
      EXPECT_EQ(mode_of(node), c.name == std::string_view("link into dotfiles") ? "640" : "600");
    }
  }
  char byte = 0;
  EXPECT_EQ(::read(fifo_reader, &byte, 1), 0) << "nothing reached the FIFO";
  EXPECT_EQ(read_file(dir / "folder/inside"), "kept");
  ::close(fifo_reader);
  ::close(socket_fd);
  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// Where no temporary file can be made beside the file (a folder the user may not
// write), the file is rewritten in place: only when it is a regular file, whatever is
// swapped in between the check and the open. Another process of the folder's owner
// swaps the file with a FIFO (that has a reader, so that an open would succeed) in a
// loop; every save goes into the regular file or is refused, none blocks, and no
// byte reaches the FIFO.
TEST(OwnFiles, TheInPlaceWriteGoesOnlyIntoARegularFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder belongs to another user than the saving one";
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, static_cast<fs::perms>(0755));
  const std::string file = dir.write("shared/settings.toml", "old\n").string();
  const std::string swap = (folder / "swap").string();
  fs::permissions(file, static_cast<fs::perms>(0666));
  ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
  fs::permissions(swap, static_cast<fs::perms>(0666));
  const int fifo_reader = ::open(swap.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_reader, 0);
  const int fifo_writer = ::open(swap.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // an empty read waits, not ends
  ASSERT_GE(fifo_writer, 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  auto outcome = sonavel::testing::as_unprivileged_user([&]() -> std::string {
    if (::geteuid() == 0) return "still root";
    int written = 0, refused = 0;
    std::string failures;
    // At least one save that went into the file, on however busy a machine.
    for (int i = 0; i < 2000 || (written == 0 && i < 100000); ++i) {
      const std::error_code error = shell::files::write_file_atomically(file, "new\n");
      if (!error) {
        ++written;
      } else if (error.category() == shell::files::not_regular_category()) {
        ++refused;
      } else if (failures.empty()) {
        failures = error.message();
      }
    }
    return fmt::format("{} written, {} refused{}", written, refused, failures.empty() ? "" : ", failed: " + failures);
  });
  stop = true;
  swapper.join();
  ASSERT_TRUE(outcome) << outcome.error();
  char byte = 0;
  EXPECT_EQ(::read(fifo_reader, &byte, 1), -1) << "a save wrote into the FIFO; " << *outcome;
  unsigned written = 0, refused = 0;
  ASSERT_EQ(std::sscanf(outcome->c_str(), "%u written, %u refused", &written, &refused), 2) << *outcome;
  EXPECT_GT(written, 0u) << *outcome;
  EXPECT_EQ(outcome->find("failed"), std::string::npos) << *outcome;
  // Whichever name the regular file has now, it holds the new text.
  EXPECT_EQ(read_file(fs::is_regular_file(file) ? fs::path(file) : fs::path(swap)), "new\n");
  ::close(fifo_writer);
  ::close(fifo_reader);
}

TEST(ReadSmallFile, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir;
  constexpr std::size_t kLimit = 1024;
  dir.write("fits", std::string(kLimit, 'x'));
  dir.write("one byte more", std::string(kLimit + 1, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link to fifo");
  fs::create_symlink(dir / "fits", dir / "link to file");
  // The test's own device node (the zero device's numbers), where mknod is allowed.
  const bool have_device = ::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  fs::create_symlink(dir / "device", dir / "link to device");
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
    if (!have_device && std::string_view(c.name) == "link to device") continue;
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
