#pragma once
// Cover art for an audio file: the picture embedded in its tag as a data URL, or
// else an image named like a cover (album, albumart, folder, cover, front) in its
// folder and the folders just below it. Either is a picture the page can show: at
// most shell::kMaxPictureBytes long and declaring at most shell::kMaxPicturePixels
// over all its frames (shell::is_showable); another is no cover (an embedded one
// leaves the folder to search).
// Results, misses included, are remembered in one cache for the process, bounded by
// size.
#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/track/tag_reader.hpp"

namespace sonavel::track {

// "data:<word>;base64,<bytes>" of the preferred embedded picture (front cover,
// illustration, other, file icons), or nullopt.
std::optional<std::string> embedded_cover(const std::filesystem::path& path);

// Path of the first cover-named image met walking the file's folder, or nullopt. An
// image that is not a regular file, is bigger than shell::kMaxPictureBytes or
// declares more than shell::kMaxPicturePixels over its frames (or no size) is no
// cover, whatever its name.
std::optional<std::string> folder_cover(const std::filesystem::path& path);

// Results by path, least recently used out once their size passes `max_bytes`.
// Thread-safe.
class CoverCache {
 public:
  // Counted for each entry besides its texts (list and map nodes, bookkeeping).
  static constexpr std::size_t kEntryOverhead = 128;
  explicit CoverCache(std::size_t max_bytes);
  CoverCache(const CoverCache&) = delete;
  CoverCache& operator=(const CoverCache&) = delete;

  // The stored result (a cover, or nullopt for "none"), or nothing when not stored.
  std::optional<std::optional<std::string>> find(const std::string& path);
  // Stores a result; an entry bigger than the whole cache is not kept.
  void insert(const std::string& path, std::optional<std::string> cover);
  std::size_t bytes() const;
  std::size_t size() const;
  void clear();
  static std::size_t cost(const std::string& path, const std::optional<std::string>& cover);

 private:
  struct Entry {
    std::string path;
    std::optional<std::string> cover;
    std::size_t bytes;
  };
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

inline constexpr std::size_t COVER_CACHE_BYTES = 64 * 1024 * 1024;

// The process's cover cache.
CoverCache& cover_cache();

// The embedded picture, else the folder image; cached by `path`.
std::optional<std::string> get_cover(const std::string& path);

// The picture chosen among `pictures` (by type preference), as a data URL; nullopt
// when none qualifies, its MIME type has no image word, or it is no picture to show
// (over the byte cap, over the pixel bound, a size its header does not tell).
std::optional<std::string> picture_data_url(const std::vector<Picture>& pictures);

std::string base64_encode(std::string_view bytes);

}  // namespace sonavel::track
