#pragma once
// Library records: a track (one audio file) and a playlist, with their JSON forms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/json.hpp"
#include "shell/json_writer.hpp"

namespace sonavel {

struct Track {
  std::string id;  // UUID v3 (OID namespace) of the canonical path
  std::string path;
  std::string title;
  std::string album;
  std::string album_artist;
  std::vector<std::string> artists;
  std::vector<std::string> genres;
  std::optional<std::uint16_t> year;
  std::uint32_t duration = 0;  // whole seconds
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> track_of;
  std::optional<std::uint32_t> disk_no;
  std::optional<std::uint32_t> disk_of;
  bool is_compilation = false;

  bool operator==(const Track&) const = default;
};

struct Playlist {
  std::string id;  // UUID v4
  std::string name;
  std::vector<std::string> tracks;  // track ids, in order; may repeat
  std::optional<std::string> import_path;

  bool operator==(const Playlist&) const = default;
};

// JSON forms: exactly the fields above, in this order, absent optionals as null.
// from_json reads the same object form (or an array of the values in field order);
// it throws a std::exception with a clear message on bad input: a missing required
// key, a value of the wrong JSON type, a number that is negative, has a fraction or
// does not fit the field.
void to_json(shell::Json& j, const Track& t);
// The same JSON form written straight as compact text (the bytes `dump_json` writes
// for `to_json`'s value, or in the ASCII form its \u-escaped equivalent), appended to
// `out`; no value is built on the way.
void append_json(std::string& out, const Track& t, shell::JsonForm form = shell::JsonForm::Utf8);
// A list of tracks as one compact JSON array.
std::string json_text(std::span<const Track> tracks, shell::JsonForm form = shell::JsonForm::Utf8);
void from_json(const shell::Json& j, Track& t);
void to_json(shell::Json& j, const Playlist& p);
void from_json(const shell::Json& j, Playlist& p);

}  // namespace sonavel
