#include "libs/track/cover.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "libs/database/queries.hpp"
#include "libs/utils.hpp"
#include "shell/asset_scope.hpp"
#include "shell/opened_file.hpp"
#include "shell/picture_header.hpp"

namespace sonavel::track {

namespace {

constexpr std::array<std::string_view, 5> COVER_FILE_EXTENSIONS{"png", "jpg", "jpeg", "bmp", "gif"};
constexpr std::array<std::string_view, 5> COVER_FILE_NAMES{"album", "albumart", "folder", "cover", "front"};
// Front cover, illustration, other, 32x32 file icon, other file icon.
constexpr std::array<int, 5> PICTURE_TYPE_PREFERENCE{3, 18, 0, 1, 2};

std::optional<std::string_view> image_word(std::string mime) {
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/tiff") return "tiff";
  if (mime == "image/bmp") return "bmp";
  if (mime == "image/gif") return "gif";
  return std::nullopt;
}

// The folder search looks at the track's folder and two levels of folders below it
// (scans/front.jpg, Artwork/Scans/front.jpg), and at no more than this many entries:
// a track at the top of a big tree (a home folder, a whole disk) never walks it all.
constexpr WalkLimits kFolderWalk{.max_depth = 3, .max_entries = 4096};

// A picture the page can be given: a regular file (a link to one counts, as in the
// walk) of at most kMaxPictureBytes, by the size on its descriptor, that declares at
// most kMaxPicturePixels over all its frames (shell::is_showable, the rule the asset
// protocol applies to the bytes it sends). Opened without waiting, so a FIFO under a
// cover's name holds nothing up; only the blocks are walked, never the image data
// decoded.
bool is_cover_sized(const std::filesystem::path& image) {
  auto opened = shell::OpenedFile::open(image, shell::LastLink::Follow);
  return opened && opened->size() <= shell::kMaxPictureBytes &&
         shell::is_showable(shell::picture_file_size(opened->fd(), opened->size()));
}

}  // namespace

CoverCache::CoverCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::size_t CoverCache::cost(const std::string& path, const std::optional<std::string>& cover) {
  return kEntryOverhead + 2 * path.size() + (cover ? cover->size() : 0);
}

std::optional<std::optional<std::string>> CoverCache::find(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);  // now the most recent
  return it->second->cover;
}

void CoverCache::insert(const std::string& path, std::optional<std::string> cover) {
  const std::size_t size = cost(path, cover);
  if (size > max_bytes_) return;  // a picture bigger than the whole cache is not kept
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(path); it != index_.end()) {
    const auto node = it->second;
    index_.erase(it);
    bytes_ -= node->bytes;
    entries_.erase(node);
  }
  while (bytes_ + size > max_bytes_ && !entries_.empty()) {
    bytes_ -= entries_.back().bytes;
    index_.erase(entries_.back().path);
    entries_.pop_back();
  }
  entries_.push_front({path, std::move(cover), size});
  index_.emplace(entries_.front().path, entries_.begin());
  bytes_ += size;
}

std::size_t CoverCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t CoverCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CoverCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  index_.clear();
  bytes_ = 0;
}

CoverCache& cover_cache() {
  static CoverCache cache(COVER_CACHE_BYTES);
  return cache;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> picture_data_url(const std::vector<Picture>& pictures) {
  for (const int type : PICTURE_TYPE_PREFERENCE) {
    // A picture frame TagLib could not read (a compressed one whose stream is broken)
    // holds no bytes: it is no picture, and never stands in front of one.
    const auto it = std::find_if(pictures.begin(), pictures.end(),
                                 [type](const Picture& p) { return p.type == type && !p.data.empty(); });
    if (it == pictures.end()) continue;
    const auto word = image_word(it->mime);
    // A picture the page cannot be given ends the search as an unknown type does: over
    // the byte cap, or declaring more pixels than a cover has over all its frames (or
    // a size its blocks do not tell).
    if (!word || it->data.size() > shell::kMaxPictureBytes || !shell::is_showable(shell::picture_size(it->data))) {
      return std::nullopt;
    }
    return "data:" + std::string(*word) + ";base64," + base64_encode(it->data);
  }
  return std::nullopt;
}

std::optional<std::string> embedded_cover(const std::filesystem::path& path) {
  auto tags = read_file_tags(path, {.properties = false, .pictures = true});
  if (!tags || !tags->has_primary_tag) return std::nullopt;
  return picture_data_url(tags->pictures);
}

std::optional<std::string> folder_cover(const std::filesystem::path& path) {
  // The root folder and the empty path have no folder to search.
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  const auto first_cover = [](const std::vector<std::filesystem::path>& images) -> std::optional<std::string> {
    for (const auto& image : images) {
      const std::string stem = unicode_lowercase(std::string(image.stem().native()));
      if (std::find(COVER_FILE_NAMES.begin(), COVER_FILE_NAMES.end(), stem) != COVER_FILE_NAMES.end() &&
          is_cover_sized(image)) {
        return path_lossy(image);
      }
    }
    return std::nullopt;
  };
  const auto folder = path.parent_path();
  if (auto found = first_cover(scan_dir(folder, COVER_FILE_EXTENSIONS, kFolderWalk))) return found;
  // Where the walk ran out of entries in the subfolders, the folder's own images may
  // not have been reached: look at them alone.
  return first_cover(scan_dir(folder, COVER_FILE_EXTENSIONS, {.max_depth = 1, .max_entries = kFolderWalk.max_entries}));
}

std::optional<std::string> get_cover(const std::string& path) {
  // One cache for the process, bounded by size; the lookup itself runs unlocked, so
  // two threads may look the same path up at once (both find the same answer).
  auto& cache = cover_cache();
  if (auto known = cache.find(path)) return std::move(*known);
  auto cover = embedded_cover(path);
  if (!cover) cover = folder_cover(path);
  cache.insert(path, cover);
  return cover;
}

}  // namespace sonavel::track
