#include "libs/track/cover.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "libs/database/queries.hpp"
#include "libs/utils.hpp"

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

using CoverCache = std::unordered_map<std::string, std::optional<std::string>>;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> picture_data_url(const std::vector<Picture>& pictures) {
  for (const int type : PICTURE_TYPE_PREFERENCE) {
    const auto it = std::find_if(pictures.begin(), pictures.end(), [type](const Picture& p) { return p.type == type; });
    if (it == pictures.end()) continue;
    const auto word = image_word(it->mime);
    if (!word) return std::nullopt;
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
  for (const auto& image : scan_dir(path.parent_path(), COVER_FILE_EXTENSIONS)) {
    const std::string stem = unicode_lowercase(std::string(image.stem().native()));
    if (std::find(COVER_FILE_NAMES.begin(), COVER_FILE_NAMES.end(), stem) != COVER_FILE_NAMES.end()) {
      return path_lossy(image);
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_cover(const std::string& path) {
  // One pair of caches per thread: no lock, never cleared.
  thread_local CoverCache cover_cache;
  thread_local CoverCache folder_cover_cache;

  auto embedded = cover_cache.find(path);
  if (embedded == cover_cache.end()) embedded = cover_cache.emplace(path, embedded_cover(path)).first;
  if (embedded->second) return embedded->second;

  auto folder = folder_cover_cache.find(path);
  if (folder == folder_cover_cache.end()) folder = folder_cover_cache.emplace(path, folder_cover(path)).first;
  return folder->second;
}

}  // namespace sonavel::track
