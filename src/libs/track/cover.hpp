#pragma once
// Cover art for an audio file: the picture embedded in its tag as a data URL, or
// else an image named like a cover (album, albumart, folder, cover, front) in its
// folder tree. Results, misses included, are remembered per thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/track/tag_reader.hpp"

namespace sonavel::track {

// "data:<word>;base64,<bytes>" of the preferred embedded picture (front cover,
// illustration, other, file icons), or nullopt.
std::optional<std::string> embedded_cover(const std::filesystem::path& path);

// Path of the first cover-named image met walking the file's folder, or nullopt.
std::optional<std::string> folder_cover(const std::filesystem::path& path);

// The embedded picture, else the folder image; cached per thread by `path`.
std::optional<std::string> get_cover(const std::string& path);

// The picture chosen among `pictures` (by type preference), as a data URL; nullopt
// when none qualifies or its MIME type has no image word.
std::optional<std::string> picture_data_url(const std::vector<Picture>& pictures);

std::string base64_encode(std::string_view bytes);

}  // namespace sonavel::track
