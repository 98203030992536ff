#pragma once
// Reading M3U playlists into the paths they list.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/error.hpp"

namespace sonavel {

// The entries of the playlist file `file`, in file order (repeats kept), each
// joined to `folder` (the folder holding the file). Comment and directive lines
// ("#..."), blank lines, lines that are not valid UTF-8 and absolute URLs that name
// a host (web streams, file URLs with a server) are skipped. Line ends may be LF,
// CR LF or CR; a leading byte-order mark is ignored. Fails with IO when the file
// cannot be opened or read.
Result<std::vector<std::filesystem::path>> read_m3u_entries(const std::filesystem::path& file,
                                                            const std::filesystem::path& folder);

namespace m3u {

// The entry a playlist line stands for, or nothing when the line is skipped.
std::optional<std::filesystem::path> entry_of_line(std::string_view line, const std::filesystem::path& folder);

// True when `text` parses as an absolute URL with a non-empty host.
bool is_url_with_host(std::string_view text);

}  // namespace m3u
}  // namespace sonavel
