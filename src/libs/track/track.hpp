#pragma once
// Reading one audio file into a library track, and the stable id of a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/database/records.hpp"
#include "libs/error.hpp"

namespace sonavel {

// Reads the tags and the duration of the audio file at `path` into a Track.
// Errors: TagReader (unknown type, unreadable or unusable file), ID3NoTags (no tag
// of the file type's primary kind), IDGeneration (the path cannot be resolved).
// Blocking; callable from any thread.
Result<Track> get_track_from_file(const std::filesystem::path& path);

// The id of a file whose canonical path was resolved beforehand (by the scan's
// duplicate check): the id, or the error that kept it from being made.
struct ResolvedTrackId {
  std::optional<std::string> id;
  std::error_code error;
};

// The same read with the id resolved beforehand; logs and fails exactly as the read
// above would with that outcome of the path's resolution.
Result<Track> get_track_from_file(const std::filesystem::path& path, const ResolvedTrackId& resolved);

// The track id of a file: the version-3 UUID (OID namespace) of its canonical path,
// lower-case and hyphenated. Fails with IDGeneration when the path cannot be
// canonicalised (for example when the file does not exist).
Result<std::string> generate_track_id(const std::filesystem::path& path);

namespace track {

// The version-3 UUID (OID namespace) of `name`, as 36 lower-case characters.
std::string uuid_v3_oid(std::string_view name);

// `generate_track_id` without its log line: nullopt (and `ec` set) when the path
// cannot be canonicalised.
std::optional<std::string> canonical_track_id(const std::filesystem::path& path, std::error_code& ec);

// Year of a date text such as "2001-05-17T10:20:30" or "20010517"; nullopt when
// the text is no such date.
std::optional<std::uint16_t> parse_year(std::string_view text);

// A whole text of the form [+]digits with a value that fits 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text);

// "1" or "true" in any case.
bool parse_compilation(std::string_view text);

// Whole seconds of a duration; 0 when they do not fit 32 bits.
std::uint32_t whole_seconds(double seconds);

}  // namespace track
}  // namespace sonavel
