#pragma once
// Local files opened for the page's media elements, in the web process.
//
// The window opens a file the asset scope admits and hands its descriptor to the
// extension (the asset protocol's "open" command); the page gets a URL that names it,
// "data:application/x-sonavel-file,<token>", and sets it on a media element. The web
// view hands data: URLs to GStreamer, where the source element registered here claims
// the ones of this form and reads the file from its descriptor: the pipeline reads
// only what it needs and seeks at once, as it does in a local file. Any other data:
// URL is refused, so GStreamer's own element for them still serves them.
//
// A URL is good until the page releases it (or a newer one of the same page pushes it
// out): a pipeline that started on it reads from a copy of the descriptor of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace shell::webext {

inline constexpr std::string_view kFileUrlPrefix = "data:application/x-sonavel-file,";

// How many files one page keeps open at most; the oldest go first.
inline constexpr std::size_t kPlayableFilesPerPage = 16;

// The descriptors behind the URLs. Safe from any thread (the pages' main thread puts
// and releases, the pipelines' threads copy).
class PlayableFiles {
 public:
  explicit PlayableFiles(std::size_t per_page = kPlayableFilesPerPage) : per_page_(per_page) {}
  ~PlayableFiles();
  PlayableFiles(const PlayableFiles&) = delete;
  PlayableFiles& operator=(const PlayableFiles&) = delete;

  // Takes over `fd`, kept for `page`, and returns the URL that names it; an error
  // (and `fd` closed) when no random token can be had.
  std::expected<std::string, std::string> put(std::uint64_t page, int fd);
  // A new descriptor of the file `url` names (the caller closes it), or -1 when it
  // names none.
  int dup(std::string_view url) const;
  // The count of bytes read from the file `url` names, which its readers add to (null
  // when it names none).
  std::shared_ptr<std::atomic<std::uint64_t>> read_count(std::string_view url) const;
  // How many bytes have been read from the file `url` names so far, -1 when it names
  // none: the page sees a slow read go on while the pipeline is silent.
  std::int64_t bytes_read(std::string_view url) const;
  // Closes the file `url` names, if it names one.
  void release(std::string_view url);
  // Closes every file of `page` (its document is gone).
  void release_page(std::uint64_t page);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t page;
    std::string url;
    int fd;
    std::shared_ptr<std::atomic<std::uint64_t>> read;
  };
  template <class Match>
  void close_where(Match match);

  const std::size_t per_page_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

// The most the source element reads from its file at once: a larger request of the
// pipeline is read (and counted in `bytes_read`) block by block.
inline constexpr std::size_t kReadBlock = 64 * 1024;

// Reads at most `length` bytes of `fd` at `offset`, as pread does.
using BlockReader = ssize_t (*)(int fd, void* buffer, std::size_t length, off_t offset);
// Every block the source element reads goes through `reader` (pread again when null):
// tests stand in a slow disk with it.
void set_block_reader_for_testing(BlockReader reader);

// The process's table, the one the source element reads.
PlayableFiles& playable_files();

// Registers the source element for the URLs of playable_files(), once per process,
// initialising GStreamer first when the web view has not yet; the reason when it
// cannot.
std::expected<void, std::string> register_file_source();

}  // namespace shell::webext
