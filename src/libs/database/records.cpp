/*
 * Converts tracks and playlists to and from JSON. to_json builds a Json object with the keys in
 * field order, append_json writes the same track record straight as text, and json_text joins many
 * tracks into one array. from_json first uses fields_of to map an object (by key) or an array (by
 * position) to one pointer per field. The read_* helpers then check each value's type and range
 * and throw ReadError with a message that names the value and what was expected. Absent optionals
 * are written as null, and a missing or null optional reads back as empty.
 */
#include "libs/database/records.hpp"

#include <array>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "shell/args.hpp"
#include "shell/json_writer.hpp"

namespace sonavel {

namespace {

using Json = shell::Json;

// Deriving from std::invalid_argument lets a caller that catches std::exception get the formatted
// message.
struct ReadError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// What the reader's messages call a value; a string is cut to 200 characters.
std::string describe(const Json& v) { return shell::describe_value(v); }

// Being noreturn lets read_uint and the other readers end on this call with no return value after
// it.
[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  throw ReadError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::vector<std::string> read_strings(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_string(e));
  return out;
}

// Only a number held as unsigned is accepted. A signed integer is refused with an "invalid value"
// message that quotes it, and a float, string or other type gets "invalid type". For uint16_t,
// 70000 exceeds 65535 and is refused, while 2001 is returned.
template <class T>
T read_uint(const Json& v) {
  constexpr auto max = std::numeric_limits<T>::max();
  const auto expected = fmt::format("an integer from 0 to {}", max);
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected));
  }
  invalid_type(v, expected);
}

template <class T>
std::optional<T> read_optional_uint(const Json* v) {
  // A null value and an absent key both give an empty optional, so either form reads back the
  // same.
  if (!v || v->is_null()) return std::nullopt;
  return read_uint<T>(*v);
}

bool read_bool(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::optional<std::string> read_optional_string(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return read_string(*v);
}

// The values of a record's fields, read either from an object by key or from an
// array by position; keys not listed are ignored.
template <std::size_t N>
std::array<const Json*, N> fields_of(const Json& j, const std::array<std::string_view, N>& names,
                                     std::string_view record) {
  // Zero-initialised, so a key missing from an object stays a null pointer, which required turns
  // into a "missing field" error.
  std::array<const Json*, N> out{};
  if (j.is_array()) {
    // The array form must give every field, optional ones included. A 13-element array for Track
    // fails with "invalid length 13, expected struct Track with 14 elements".
    if (j.size() != N) {
      throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), record, N));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &j[i];
    return out;
  }
  if (!j.is_object()) invalid_type(j, fmt::format("struct {}", record));
  for (std::size_t i = 0; i < N; ++i) {
    auto it = j.find(names[i]);
    if (it != j.end()) out[i] = &*it;
  }
  return out;
}

const Json& required(const Json* v, std::string_view name) {
  if (!v) throw ReadError(fmt::format("missing field `{}`", name));
  return *v;
}

// Serves the four uint32 optionals; year is a uint16 optional and is converted inline in to_json.
Json optional_number(const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const Track& t) {
  j = Json::object();
  // Filling the object's storage directly, in this order, gives the key order that append_json
  // writes by hand.
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(14);
  o.emplace_back("id", t.id);
  o.emplace_back("path", t.path);
  o.emplace_back("title", t.title);
  o.emplace_back("album", t.album);
  o.emplace_back("album_artist", t.album_artist);
  o.emplace_back("artists", t.artists);
  o.emplace_back("genres", t.genres);
  o.emplace_back("year", t.year ? Json(*t.year) : Json(nullptr));
  o.emplace_back("duration", t.duration);
  o.emplace_back("track_no", optional_number(t.track_no));
  o.emplace_back("track_of", optional_number(t.track_of));
  o.emplace_back("disk_no", optional_number(t.disk_no));
  o.emplace_back("disk_of", optional_number(t.disk_of));
  o.emplace_back("is_compilation", t.is_compilation);
}

void append_json(std::string& out, const Track& t, shell::JsonForm form) {
  using shell::append_json_string, shell::append_json_strings, shell::append_json_uint;
  // Widens any engaged optional to uint64 so that one append_json_uint overload serves year and
  // the uint32 fields.
  auto optional = [](const auto& v) { return v ? std::optional<std::uint64_t>(*v) : std::nullopt; };
  out += R"({"id":)";
  append_json_string(out, t.id, form);
  out += R"(,"path":)";
  append_json_string(out, t.path, form);
  out += R"(,"title":)";
  append_json_string(out, t.title, form);
  out += R"(,"album":)";
  append_json_string(out, t.album, form);
  out += R"(,"album_artist":)";
  append_json_string(out, t.album_artist, form);
  out += R"(,"artists":)";
  append_json_strings(out, t.artists, form);
  out += R"(,"genres":)";
  append_json_strings(out, t.genres, form);
  out += R"(,"year":)";
  append_json_uint(out, optional(t.year));
  out += R"(,"duration":)";
  append_json_uint(out, t.duration);
  out += R"(,"track_no":)";
  append_json_uint(out, optional(t.track_no));
  out += R"(,"track_of":)";
  append_json_uint(out, optional(t.track_of));
  out += R"(,"disk_no":)";
  append_json_uint(out, optional(t.disk_no));
  out += R"(,"disk_of":)";
  append_json_uint(out, optional(t.disk_of));
  out += R"(,"is_compilation":)";
  shell::append_json_bool(out, t.is_compilation);
  out += '}';
}

std::string json_text(std::span<const Track> tracks, shell::JsonForm form) {
  // One allocation for the usual case: the texts plus the keys and numbers around them.
  std::size_t size = 2;
  for (const auto& t : tracks) {
    // 200 bytes per track covers the fourteen keys, punctuation and numbers, and each list item
    // adds two quotes and a comma. Escaped text can exceed the estimate, in which case the string
    // simply grows.
    size += 200 + t.id.size() + t.path.size() + t.title.size() + t.album.size() + t.album_artist.size();
    for (const auto& a : t.artists) size += a.size() + 3;
    for (const auto& g : t.genres) size += g.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // The comma goes before every record but the first, so an empty span gives "[]".
    if (i) out += ',';
    append_json(out, tracks[i], form);
  }
  out += ']';
  return out;
}

void from_json(const Json& j, Track& t) {
  static constexpr std::array<std::string_view, 14> names = {
      "id",   "path",     "title",    "album",    "album_artist", "artists", "genres",
      "year", "duration", "track_no", "track_of", "disk_no",      "disk_of", "is_compilation"};
  const auto f = fields_of(j, names, "Track");
  // Reading into a local and moving it in at the end leaves t unchanged when any field throws.
  Track out;
  out.id = read_string(required(f[0], names[0]));
  out.path = read_string(required(f[1], names[1]));
  out.title = read_string(required(f[2], names[2]));
  out.album = read_string(required(f[3], names[3]));
  out.album_artist = read_string(required(f[4], names[4]));
  out.artists = read_strings(required(f[5], names[5]));
  out.genres = read_strings(required(f[6], names[6]));
  // Year is read as uint16, so a value above 65535 is refused even though the other numbers allow
  // uint32.
  out.year = read_optional_uint<std::uint16_t>(f[7]);
  out.duration = read_uint<std::uint32_t>(required(f[8], names[8]));
  out.track_no = read_optional_uint<std::uint32_t>(f[9]);
  out.track_of = read_optional_uint<std::uint32_t>(f[10]);
  out.disk_no = read_optional_uint<std::uint32_t>(f[11]);
  out.disk_of = read_optional_uint<std::uint32_t>(f[12]);
  out.is_compilation = read_bool(required(f[13], names[13]));
  t = std::move(out);
}

void to_json(Json& j, const Playlist& p) {
  j = Json::object();
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(4);
  o.emplace_back("id", p.id);
  o.emplace_back("name", p.name);
  o.emplace_back("tracks", p.tracks);
  o.emplace_back("import_path", p.import_path ? Json(*p.import_path) : Json(nullptr));
}

void from_json(const Json& j, Playlist& p) {
  static constexpr std::array<std::string_view, 4> names = {"id", "name", "tracks", "import_path"};
  const auto f = fields_of(j, names, "Playlist");
  // Same pattern as the track reader: t is replaced only after all four fields have been read.
  Playlist out;
  out.id = read_string(required(f[0], names[0]));
  out.name = read_string(required(f[1], names[1]));
  out.tracks = read_strings(required(f[2], names[2]));
  out.import_path = read_optional_string(f[3]);
  p = std::move(out);
}

}  // namespace sonavel
