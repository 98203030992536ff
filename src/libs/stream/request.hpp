#pragma once
// The pieces of a /stream request: the track id from the query string, the MIME type
// chosen by the file's extension and the byte range.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/http_range.hpp"

namespace sonavel::stream {

// Extension-to-MIME table, searched in order.
struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};
inline constexpr MimeEntry AUDIO_MIME_TYPES[] = {
    {"mp3", "audio/mpeg"}, {"aac", "audio/aac"},   {"m4a", "audio/mp4"},
    {"3gp", "audio/3gpp"}, {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
    {"opus", "audio/opus"}, {"flac", "audio/flac"}, {"weba", "audio/webm"},
};

// The MIME type for a stored path, chosen by its extension (lower-cased); none when
// the extension is missing or not an audio one.
std::optional<std::string_view> mime_for_path(std::string_view path);

using shell::ByteRange;
using shell::parse_range;

// The request's `track_id`, read from the query string as a form would be; the error
// is the 400 answer's text (missing or duplicate field).
std::expected<std::string, std::string> parse_stream_query(std::string_view query);

}  // namespace sonavel::stream
