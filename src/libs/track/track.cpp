/*
 * Turns a file's tags into a Track: an id derived from its canonical path, text fields with
 * fallbacks, and a parsed year, numbers, compilation flag and duration. read_track reads the tags
 * without pictures and fails when the read fails or finds no primary tag. It takes the first item
 * of a key for single values and the non-empty texts for lists, passing all text through one
 * TrackText, which may cut it. Both get_track_from_file overloads go through read_track; the one
 * given a ResolvedTrackId uses that id instead of computing one.
 */
#include "libs/track/track.hpp"

#include <uuid/uuid.h>

#include <system_error>

#include "libs/track/tag_reader.hpp"
#include "libs/track/track_text.hpp"
#include "shell/log.hpp"

namespace sonavel {

namespace {

constexpr std::string_view LOG_TARGET = "sonavel::libs::track";

using track::TagItem;
using track::TagKey;

// The first item of the key wins even when it has no text; later items of that key are never
// consulted.
const TagItem* first_item(const std::vector<TagItem>& items, TagKey key) {
  for (const auto& item : items) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

std::optional<std::string_view> first_text(const std::vector<TagItem>& items, TagKey key) {
  const TagItem* item = first_item(items, key);
  if (item == nullptr || !item->text) return std::nullopt;
  return *item->text;
}

// The non-empty texts of `key` in tag order: as many as a track keeps and one more,
// which shows that the list goes on.
std::vector<std::string_view> non_empty_texts(const std::vector<TagItem>& items, TagKey key) {
  std::vector<std::string_view> out;
  for (const auto& item : items) {
    if (item.key != key || !item.text || item.text->empty()) continue;
    out.emplace_back(*item.text);
    if (out.size() > track::kMaxListValues) break;
  }
  return out;
}

std::optional<std::uint32_t> number_of(const std::vector<TagItem>& items, TagKey key) {
  const auto text = first_text(items, key);
  return text ? track::parse_number(*text) : std::nullopt;
}

std::string title_fallback(const std::filesystem::path& path) {
  const auto name = path.filename();
  const auto& raw = name.native();
  // An empty name (as for a path ending in a separator), "." or ".." gives "Unknown".
  if (raw.empty() || raw == "." || raw == "..") return "Unknown";
  const std::string text = path_lossy(name);
  // A name whose lossy text differs from its raw bytes gives "Unknown" rather than altered text.
  return text == raw ? text : "Unknown";
}

}  // namespace

namespace track {

std::string uuid_v3_oid(std::string_view name) {
  // 6ba7b812-9dad-11d1-80b4-00c04fd430c8
  static const uuid_t oid_namespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  uuid_t out;
  // A name-based MD5 UUID, so the same name always gives the same id; uuid_unparse_lower writes 36
  // characters and a NUL into the 37-byte buffer.
  uuid_generate_md5(out, oid_namespace, name.data(), name.size());
  char text[37];
  uuid_unparse_lower(out, text);
  return std::string(text, 36);
}

std::optional<std::string> canonical_track_id(const std::filesystem::path& path, std::error_code& ec) {
  // Resolving links and relative parts gives two paths to the same file the same id; a path that
  // does not resolve sets ec and yields no id.
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return uuid_v3_oid(path_lossy(canonical));
}

std::optional<std::uint16_t> parse_year(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\f' || text[start] == '\r')) {
    ++start;
  }
  // Only the first 19 characters are looked at, the length of YYYY-MM-DDTHH:MM:SS.
  const std::string_view s = text.substr(start, 19);
  if (s.size() < 4) return std::nullopt;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  unsigned year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    year = year * 10 + static_cast<unsigned>(s[i] - '0');
  }
  // Any '-' or ':' in those characters makes separators required throughout; without them, fields
  // follow one another directly, with only an optional 'T' before the hour.
  const bool separators = s.find_first_of("-:") != std::string_view::npos;
  // Separator expected before month, day, hour, minute and second.
  const char expected[5] = {separators ? '-' : '\0', separators ? '-' : '\0', 'T', separators ? ':' : '\0',
                            separators ? ':' : '\0'};
  std::size_t pos = 4;
  for (const char sep : expected) {
    if (pos >= s.size()) break;
    if (sep != '\0') {
      // A missing or different separator, or fewer than two characters left, ends the check with
      // the year accepted: "2021-03" and "20210315" both give 2021.
      if (s[pos] != sep) break;
      ++pos;
    }
    if (s.size() - pos < 2) break;
    int digits = 0;
    for (std::size_t end = pos + 2; pos < end; ++pos) {
      const char c = s[pos];
      if (is_digit(c)) {
        ++digits;
      } else if (c == ' ') {
        continue;
      } else if (sep != '\0' && digits > 0 && (c == '-' || c == 'T' || c == ':')) {
        // Example: "2021-3-05" gives a one-digit month; the '-' at the third position ends it, and
        // the day is then read from the next separator.
        break;  // ends the field early; the byte is the next field's separator
      } else {
        // Any other character inside a field rejects the whole date: "2021-3x" and "2021/05" give
        // none.
        return std::nullopt;
      }
    }
  }
  return static_cast<std::uint16_t>(year);
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  // One leading '+' is allowed; any other sign, space or non-digit rejects the text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: "4294967295" passes,
    // "4294967296" gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool parse_compilation(std::string_view text) {
  if (text == "1") return true;
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // Only "1" and "true" in any letter case count; "yes", "0" and an empty text give false.
    if (std::tolower(static_cast<unsigned char>(text[i])) != "true"[i]) return false;
  }
  return true;
}

std::uint32_t whole_seconds(double seconds) {
  // The negated comparison also sends NaN to 0, and 2^32 seconds or more give 0 instead of
  // wrapping; fractions are truncated, so 3.9 gives 3.
  if (!(seconds >= 0) || seconds >= 4294967296.0) return 0;
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace track

namespace {

Result<std::string> track_id_of(const std::filesystem::path& path, std::optional<std::string> id,
                                const std::error_code& ec) {
  if (!id) {
    shell::log::warn(LOG_TARGET, "ID could not be generated for path {}: {}", path_quoted(path), AppError::io(ec).display());
    return std::unexpected(AppError::id_generation(path));
  }
  return std::move(*id);
}

Result<Track> read_track(const std::filesystem::path& path, const ResolvedTrackId* resolved);

}  // namespace

Result<std::string> generate_track_id(const std::filesystem::path& path) {
  std::error_code ec;
  auto id = track::canonical_track_id(path, ec);
  return track_id_of(path, std::move(id), ec);
}

Result<Track> get_track_from_file(const std::filesystem::path& path) { return read_track(path, nullptr); }

Result<Track> get_track_from_file(const std::filesystem::path& path, const ResolvedTrackId& resolved) {
  return read_track(path, &resolved);
}

namespace {

Result<Track> read_track(const std::filesystem::path& path, const ResolvedTrackId* resolved) {
  // Properties are asked for because the track needs the duration; pictures are not.
  auto read = track::read_file_tags(path, {.properties = true, .pictures = false});
  if (!read) {
    shell::log::warn(LOG_TARGET, "Failed to get ID3 tags: \"{}\". File {}", read.error().display(), path_quoted(path));
    return std::unexpected(AppError::tag_reader(read.error().display()));
  }
  // A file whose tags read without error but which has no primary tag is rejected rather than
  // given default values.
  if (!read->has_primary_tag) {
    shell::log::warn(LOG_TARGET, "No tags found for file {}", path_quoted(path));
    return std::unexpected(AppError::id3_no_tags(path));
  }
  const auto& items = read->items;

  constexpr std::string_view kUnknownArtist = "Unknown Artist";
  auto artists = non_empty_texts(items, TagKey::Artist);
  if (artists.empty()) artists = non_empty_texts(items, TagKey::AlbumArtist);
  if (artists.empty()) artists = {kUnknownArtist};
  const TagItem* album_artist_item = first_item(items, TagKey::AlbumArtist);
  // The first AlbumArtist item decides even when its text is empty, which then becomes "Unknown
  // Artist"; only a missing or textless item falls back to the first artist.
  std::string_view album_artist =
      album_artist_item && album_artist_item->text ? std::string_view(*album_artist_item->text) : artists.front();
  if (album_artist.empty()) album_artist = kUnknownArtist;

  Track track;
  // A resolved id still goes through track_id_of, so a failure recorded when it was resolved is
  // logged and returned the same way.
  auto id = resolved ? track_id_of(path, resolved->id, resolved->error) : generate_track_id(path);
  if (!id) return std::unexpected(std::move(id.error()));
  track.id = std::move(*id);
  track.path = path_lossy(path);

  // The single values first: a track cut for its length keeps them before its lists.
  track::TrackText text;
  const auto title = first_text(items, TagKey::Title);
  // An empty title falls back to the file name, as a missing one does.
  track.title = title && !title->empty() ? text.value(*title) : text.value(title_fallback(path));
  const auto album = first_text(items, TagKey::Album);
  track.album = text.value(album && !album->empty() ? *album : "Unknown");
  track.album_artist = text.value(album_artist);
  track.artists = text.list(artists);
  track.genres = text.list(non_empty_texts(items, TagKey::Genre));
  if (text.cut()) {
    shell::log::warn(LOG_TARGET,
                     "Tag text cut for file {}: a track keeps at most {} bytes a value, {} values a list and {} "
                     "bytes in all",
                     path_quoted(path), track::kMaxValueBytes, track::kMaxListValues, track::kMaxTrackTextBytes);
  }

  // When the first RecordingDate item has text, Year is not consulted, even if that text holds no
  // parsable year.
  if (const auto date = first_text(items, TagKey::RecordingDate)) {
    track.year = track::parse_year(*date);
  } else if (const auto year = first_text(items, TagKey::Year)) {
    track.year = track::parse_year(*year);
  }
  // Each number comes from the first item of its key; text that is not a plain decimal number
  // leaves the field empty.
  track.track_no = number_of(items, TagKey::TrackNumber);
  track.track_of = number_of(items, TagKey::TrackTotal);
  track.disk_no = number_of(items, TagKey::DiscNumber);
  track.disk_of = number_of(items, TagKey::DiscTotal);
  const auto compilation = first_text(items, TagKey::Compilation);
  track.is_compilation = compilation && track::parse_compilation(*compilation);
  track.duration = track::whole_seconds(read->duration_seconds);
  return track;
}

}  // namespace

}  // namespace sonavel
