// The one open of files whose path came from the page or the library: a regular file
// read-only, judged on the descriptor, without waiting on whatever else is found there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include "shell/opened_file.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace {

using shell::LastLink;
using shell::OpenedFile;

// The outcome of an open: the size opened, or why not. An open that waits is given up
// after a while: a writer is sent to the FIFO to let it go, and the case fails.
std::optional<std::string> open_in_time(const std::filesystem::path& path, LastLink last,
                                        const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, [&] {
    auto opened = OpenedFile::open(path, last);
    return opened ? std::to_string(opened->size()) + " bytes" : opened.error().text();
  });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (writer >= 0) ::close(writer);
  return std::nullopt;
}

TEST(OpenedFile, OnlyARegularFileOpensAndNothingFoundThereIsWaitedOn) {
  sonavel::testing::TempDir dir;
  const auto song = dir.write("song.mp3", "ID3 and frames");
  const auto fifo = dir / "fifo.mp3";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A device node of the test's own (the null device's numbers), made where nothing
  // else uses it; making one takes root.
  const auto device = dir / "device.mp3";
  const bool have_device = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  std::filesystem::create_symlink(song, dir / "song-link.mp3");
  std::filesystem::create_symlink(fifo, dir / "fifo-link.mp3");
  std::filesystem::create_directory(dir / "folder.mp3");

  const std::string not_regular = "not a regular file";
  const std::string link = std::strerror(ELOOP);
  struct Case {
    std::filesystem::path path;
    LastLink last;
    std::string outcome;
  };
  std::vector<Case> cases{
      {song, LastLink::Refuse, "14 bytes"},
      {song, LastLink::Follow, "14 bytes"},
      {fifo, LastLink::Refuse, not_regular},
      {fifo, LastLink::Follow, not_regular},
      {dir / "folder.mp3", LastLink::Follow, std::strerror(EISDIR)},
      {dir / "missing.mp3", LastLink::Follow, std::strerror(ENOENT)},
      // A link where the path was resolved already is refused, whatever it leads to;
      // followed, it still leads to a regular file only.
      {dir / "song-link.mp3", LastLink::Refuse, link},
      {dir / "song-link.mp3", LastLink::Follow, "14 bytes"},
      {dir / "fifo-link.mp3", LastLink::Refuse, link},
      {dir / "fifo-link.mp3", LastLink::Follow, not_regular},
  };
  if (have_device) cases.push_back({device, LastLink::Follow, not_regular});
  for (const auto& [path, last, outcome] : cases) {
    SCOPED_TRACE(testing::Message() << path << (last == LastLink::Refuse ? " (no last link)" : " (links followed)"));
    auto got = open_in_time(path, last, fifo);
    ASSERT_TRUE(got) << "the open waited";
    EXPECT_EQ(*got, outcome);
  }
}

TEST(OpenedFile, IsReadOnlyClosedOnExecAndClosedWithItsOwner) {
  sonavel::testing::TempDir dir;
  const auto song = dir.write("song.mp3", "ID3 and frames");
  int fd = -1;
  {
    auto opened = OpenedFile::open(song);
    ASSERT_TRUE(opened) << opened.error().text();
    fd = opened->fd();
    char head[3] = {};
    EXPECT_EQ(pread(fd, head, 3, 0), 3);
    EXPECT_EQ(std::string(head, 3), "ID3");
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A file the user may not read (the check binds every user but root).
  const auto locked = dir.write("locked.mp3", "ID3");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  sonavel::testing::give_to_unprivileged_user(dir.path());
  auto refused = sonavel::testing::as_unprivileged_user([&] {
    auto file = OpenedFile::open(locked);
    return file ? std::string("opened") : file.error().text();
  });
  EXPECT_EQ(refused, std::string("Permission denied"));
}

}  // namespace
