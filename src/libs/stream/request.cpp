#include "libs/stream/request.hpp"

#include <filesystem>

#include "libs/error.hpp"

namespace sonavel::stream {

std::optional<std::string_view> mime_for_path(std::string_view path) {
  // Final component (trailing slashes do not count), then the text after its last
  // dot; a name whose only dot leads it has no extension.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  std::string ext;
  if (name != ".." && name != ".") {
    auto dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot != 0) ext = name.substr(dot + 1);
  }
  // Every table entry is ASCII, and no non-ASCII letter lower-cases to the ASCII
  // letters they use, so ASCII lower-casing decides the match.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : AUDIO_MIME_TYPES) {
    if (entry.extension == ext) return entry.mime;
  }
  return std::nullopt;
}

namespace {

// "[+]digits", nothing else, within 64 bits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-encoded query: "+" is a blank, "%XX" a byte, and the
// bytes are read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return path_lossy(std::filesystem::path(std::move(bytes)));
}

}  // namespace

std::expected<std::string, std::string> parse_stream_query(std::string_view query) {
  std::optional<std::string> id;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (form_decode(name) != "track_id") continue;
    if (id) return std::unexpected("Failed to deserialize query string: duplicate field `track_id`");
    id = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  if (!id) return std::unexpected("Failed to deserialize query string: missing field `track_id`");
  return *id;
}

}  // namespace sonavel::stream
