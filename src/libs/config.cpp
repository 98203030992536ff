/*
 * Reads, checks and writes the application's Config as TOML and JSON, finds the per-user folder
 * that holds its file, and guards the live copy at run time. Each incoming document is flattened
 * into a list of named Value entries, and read_fields applies the known ones onto default_config
 * through the kKeys table, so both formats share one set of type checks and error messages. TOML
 * text first passes through ascii_toml, which rewrites non-ASCII characters before toml++ parses
 * it. Writing goes the other way: config_to_toml and config_to_json_value emit every field in a
 * fixed order with shortest float forms, and write_config_file hands the text to
 * shell::files::write_file_atomically. ConfigManager keeps the path and current Config behind
 * mutex_, with separate mutexes for saving and for startup notes.
 */
#include "libs/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include <toml++/toml.h>

#include "shell/files.hpp"
#include "shell/log.hpp"
#include "shell/utf8.hpp"

namespace sonavel {

namespace {

// Target name under which save_config logs its success.
constexpr std::string_view kLogTarget = "sonavel::plugins::config";

// ---------------------------------------------------------------- enumerations

template <class E>
struct EnumInfo;

// A name's position in names is the enum's numeric value in both directions: enum_name indexes by
// it and read_enum casts the matched index back, so the order must follow the enum's declaration.
template <>
struct EnumInfo<Repeat> {
  static constexpr std::string_view type = "Repeat";
  static constexpr std::array<std::string_view, 3> names{"All", "One", "None"};
};
template <>
struct EnumInfo<DefaultView> {
  static constexpr std::string_view type = "DefaultView";
  static constexpr std::array<std::string_view, 3> names{"Library", "Artists", "Playlists"};
};
template <>
struct EnumInfo<SortBy> {
  static constexpr std::string_view type = "SortBy";
  static constexpr std::array<std::string_view, 5> names{"Artist", "Album", "Title", "Duration", "Genre"};
};
template <>
struct EnumInfo<SortOrder> {
  static constexpr std::string_view type = "SortOrder";
  static constexpr std::array<std::string_view, 2> names{"Asc", "Dsc"};
};
template <>
struct EnumInfo<TrackViewDensity> {
  static constexpr std::string_view type = "TrackViewDensity";
  // Matching in read_enum is exact and case-sensitive, so these lower-case names are the only
  // accepted spellings, e.g. "Compact" is rejected.
  static constexpr std::array<std::string_view, 2> names{"normal", "compact"};
};

template <class E>
std::string_view enum_name(E value) {
  // Looks up the display name by position, e.g. the second Repeat value gives "One".
  return EnumInfo<E>::names[static_cast<std::size_t>(value)];
}

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
template <class E>
std::string expected_variants() {
  const auto& names = EnumInfo<E>::names;
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  // For Repeat this builds "one of `All`, `One`, `None`"; the separator is left out only before
  // the first name.
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// ---------------------------------------------------------------- a common view of TOML and JSON values

struct Value {
  // Null arises only from JSON; TOML has no null. UInt holds JSON integers above the signed range,
  // Other any type with no reader.
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Table, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;           // String; the type's name for Other
  std::vector<Value> items;   // Array
};

using Fields = std::vector<std::pair<std::string, Value>>;

// Gives floats in messages a visible fraction, e.g. 2.0 formats as "2" and becomes "2.0", while
// "1e+20" already has an exponent and is kept.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What the reader's messages call an unexpected value.
std::string describe(const Value& v) {
  // Example: a Bool true reads "boolean `true`"; strings are cut by shell::echo_cut before
  // quoting, so long input does not flood the message.
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Kind::String: return "string " + debug_quoted(shell::echo_cut(v.text));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Table: return "map";
    case Value::Kind::Other: return v.text;
  }
  return "value";
}

// Example: a TOML 3 where text is wanted gives "invalid type: integer `3`, expected a string".
std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Arrays are looked into one level deep: no key holds anything deeper.
Value from_toml(const toml::node& node, bool top = true) {
  // Tables are recorded only as Kind::Table without their contents, since every key is flat. TOML
  // integers always become Int, never UInt.
  Value v;
  if (auto b = node.as_boolean()) {
    v.kind = Value::Kind::Bool;
    v.boolean = b->get();
  } else if (auto i = node.as_integer()) {
    v.kind = Value::Kind::Int;
    v.integer = i->get();
  } else if (auto f = node.as_floating_point()) {
    v.kind = Value::Kind::Float;
    v.floating = f->get();
  } else if (auto s = node.as_string()) {
    v.kind = Value::Kind::String;
    v.text = s->get();
  } else if (auto a = node.as_array()) {
    v.kind = Value::Kind::Array;
    // Nested arrays are kept as empty Array items; read_folders then rejects them as not strings.
    if (top) for (const auto& item : *a) v.items.push_back(from_toml(item, false));
  } else if (node.is_table()) {
    v.kind = Value::Kind::Table;
  } else {
    // In toml++ the remaining node kinds are date, time and date-time, all reported under one
    // name.
    v.kind = Value::Kind::Other;
    v.text = "datetime";
  }
  return v;
}

// Mirrors from_toml for JSON, with the same one-level array rule.
Value from_json_value(const shell::Json& json, bool top = true) {
  Value v;
  switch (json.type()) {
    case shell::Json::value_t::null: v.kind = Value::Kind::Null; break;
    case shell::Json::value_t::boolean: v.kind = Value::Kind::Bool; v.boolean = json.get<bool>(); break;
    case shell::Json::value_t::number_integer: v.kind = Value::Kind::Int; v.integer = json.get<std::int64_t>(); break;
    case shell::Json::value_t::number_unsigned:
      v.kind = Value::Kind::UInt;
      v.unsigned_integer = json.get<std::uint64_t>();
      break;
    case shell::Json::value_t::number_float: v.kind = Value::Kind::Float; v.floating = json.get<double>(); break;
    case shell::Json::value_t::string: v.kind = Value::Kind::String; v.text = json.get<std::string>(); break;
    case shell::Json::value_t::array:
      v.kind = Value::Kind::Array;
      if (top) for (const auto& item : json) v.items.push_back(from_json_value(item, false));
      break;
    case shell::Json::value_t::object: v.kind = Value::Kind::Table; break;
    // Covers the JSON binary and discarded types.
    default: v.kind = Value::Kind::Other; v.text = "byte array"; break;
  }
  return v;
}

// ---------------------------------------------------------------- reading one key

using Error = std::optional<std::string>;

Error read_text(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

// A null clears the optional; any other kind must be a string. Only JSON can supply the null.
Error read_text(const Value& v, std::optional<std::string>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto e = read_text(v, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

// Narrows to 32 bits; values beyond its range become infinities rather than undefined.
float to_float(double value) {
  // Comparisons with NaN are false, so NaN passes to the cast unchanged; reset_unusable_numbers
  // catches it later. Example: 1e39 becomes +inf.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Integers are accepted as floats, with rounding beyond 2^24, e.g. 16777217 reads as 16777216.
Error read_float(const Value& v, float& out) {
  switch (v.kind) {
    case Value::Kind::Int: out = static_cast<float>(v.integer); return std::nullopt;
    case Value::Kind::UInt: out = static_cast<float>(v.unsigned_integer); return std::nullopt;
    case Value::Kind::Float: out = to_float(v.floating); return std::nullopt;
    default: return invalid_type(v, "f32");
  }
}

Error read_float(const Value& v, std::optional<float>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  float f = 0;
  if (auto e = read_float(v, f)) return e;
  out = f;
  return std::nullopt;
}

Error read_bool(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

template <class E>
Error read_enum(const Value& v, E& out) {
  // Example: the text "all" for audio_repeat gives "unknown variant `all`, expected one of `All`,
  // `One`, `None`".
  if (v.kind != Value::Kind::String) return invalid_type(v, fmt::format("enum {}", EnumInfo<E>::type));
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.text) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", shell::echo_cut(v.text), expected_variants<E>());
}

// Fills a local vector and assigns only at the end, so a bad element leaves out untouched. The
// first non-string element's error is returned.
Error read_folders(const Value& v, std::vector<std::string>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> folders;
  for (const auto& item : v.items) {
    std::string s;
    if (auto e = read_text(item, s)) return e;
    folders.push_back(std::move(s));
  }
  out = std::move(folders);
  return std::nullopt;
}

// One known key: its field name and a function that checks a Value and stores it into that field
// of a Config.
struct Key {
  std::string_view name;
  Error (*read)(const Value&, Config&);
};

// The key name is the stringized member name, so the TOML and JSON keys equal the Config field
// names; the reader overload, or read_enum's E, is picked from the field's type.
#define SONAVEL_KEY(field, reader) \
  Key { #field, [](const Value& v, Config& c) { return reader(v, c.field); } }

// The array size must equal the entry count; read_fields sizes its seen flags from it.
const std::array<Key, 21> kKeys{
    SONAVEL_KEY(language, read_text),
    SONAVEL_KEY(theme, read_text),
    SONAVEL_KEY(ui_accent_color, read_text),
    SONAVEL_KEY(audio_volume, read_float),
    SONAVEL_KEY(audio_playback_rate, read_float),
    SONAVEL_KEY(audio_follow_playing_track, read_bool),
    SONAVEL_KEY(audio_muted, read_bool),
    SONAVEL_KEY(audio_shuffle, read_bool),
    SONAVEL_KEY(audio_repeat, read_enum),
    SONAVEL_KEY(audio_stream_server, read_bool),
    SONAVEL_KEY(default_view, read_enum),
    SONAVEL_KEY(library_sort_by, read_enum),
    SONAVEL_KEY(library_sort_order, read_enum),
    SONAVEL_KEY(library_folders, read_folders),
    SONAVEL_KEY(library_autorefresh, read_bool),
    SONAVEL_KEY(sleepblocker, read_bool),
    SONAVEL_KEY(auto_update_checker, read_bool),
    SONAVEL_KEY(notifications, read_bool),
    SONAVEL_KEY(track_view_density, read_enum),
    SONAVEL_KEY(wayland_compat, read_bool),
    SONAVEL_KEY(menu_bar_visible, read_bool),
};
#undef SONAVEL_KEY

// Starts from the defaults; a known key sets its value, an unknown one is skipped.
std::expected<Config, std::string> read_fields(const Fields& fields) {
  // Keys missing from the document keep their default values; the first failing key ends the read
  // with its message.
  Config config = default_config();
  std::array<bool, kKeys.size()> seen{};
  for (const auto& [name, value] : fields) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i].name != name) continue;
      // Example: two "theme" entries give "duplicate field `theme`" even if both values are valid.
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
      seen[i] = true;
      if (auto error = kKeys[i].read(value, config)) return std::unexpected(std::move(*error));
      break;
    }
  }
  return config;
}

// ---------------------------------------------------------------- ASCII-only documents

// The TOML parser misjudges some non-ASCII characters when it tests for whitespace
// (undefined behaviour on input such as a cut file with "é" outside a string). TOML
// allows non-ASCII text only inside strings and comments, so the document is handed
// over in an equivalent ASCII form: such characters in basic strings become \u
// escapes, literal strings holding them become basic strings, comments lose them, and
// anywhere else they make the document invalid.
std::expected<std::string, std::string> ascii_toml(std::string_view text) {
  // Validating first lets escaped_char trust each lead byte's length and read its continuation
  // bytes without range checks.
  if (!is_valid_utf8(text)) return std::unexpected("invalid UTF-8");
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k, std::string_view s) { return text.substr(k, s.size()) == s; };
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // One character at i (ASCII or a whole UTF-8 sequence), escaped when not ASCII.
  auto escaped_char = [&]() {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      return std::string(1, static_cast<char>(c));
    }
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::uint32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // Code points above U+FFFF need the eight-digit form, e.g. U+1F600 becomes "\U0001F600".
    return cp > 0xFFFF ? fmt::format("\\U{:08X}", cp) : fmt::format("\\u{:04X}", cp);
  };
  // Basic strings: non-ASCII escaped; an escape sequence is copied whole.
  auto basic = [&](std::string_view delimiter, bool multi_line) -> std::optional<std::string> {
    out += delimiter;
    i += delimiter.size();
    while (i < text.size()) {
      // The delimiter is tested before anything else, so inside a """ string a lone quote is
      // copied as an ordinary character.
      if (at(i, delimiter)) {
        out += delimiter;
        i += delimiter.size();
        return std::nullopt;
      }
      const char c = text[i];
      if (c == '\\') {
        // A backslash before a non-ASCII byte is never a valid TOML escape, and copying two bytes
        // would cut the UTF-8 sequence.
        if (i + 1 < text.size() && !is_ascii(text[i + 1])) return "invalid escape";
        // Copying the escape whole stops an escaped quote from ending the string.
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      // The newline is not consumed; the outer loop copies it.
      if (c == '\n' && !multi_line) return std::nullopt;  // unterminated: the parser reports it
      out += escaped_char();
    }
    return std::nullopt;
  };
  // Literal strings: copied as they are when ASCII, else rewritten as basic strings.
  auto literal = [&](std::string_view delimiter, bool multi_line) {
    // end is where the content stops: the next delimiter, for single-line strings also the next
    // newline, else the end of text; npos is the largest value, so std::min keeps whichever
    // exists.
    const std::size_t start = i + delimiter.size();
    std::size_t end = text.find(delimiter, start);
    if (!multi_line) end = std::min(end, text.find('\n', start));
    if (end == std::string_view::npos) end = text.size();
    const bool closed = end < text.size() && at(end, delimiter);
    const std::size_t after = closed ? end + delimiter.size() : end;
    if (std::ranges::all_of(text.substr(start, end - start), is_ascii)) {
      out.append(text.substr(i, after - i));
    } else {
      const std::string_view quote = multi_line ? R"(""")" : R"(")";
      out += quote;
      for (i = start; i < end;) {
        if (text[i] == '\\' || text[i] == '"') out += '\\';
        out += escaped_char();
      }
      // Without a closing delimiter no quote is added, so the parser still reports the
      // unterminated string.
      if (closed) out += quote;
    }
    i = after;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') {
        if (is_ascii(text[i])) {
          out += text[i++];
        } else {
          // Each non-ASCII character in a comment becomes one '?', keeping the rest of the
          // comment.
          escaped_char();
          out += '?';
        }
      }
    } else if (at(i, R"(""")")) {
      if (auto error = basic(R"(""")", true)) return std::unexpected(*error);
    } else if (c == '"') {
      if (auto error = basic(R"(")", false)) return std::unexpected(*error);
    } else if (at(i, "'''")) {
      literal("'''", true);
    } else if (c == '\'') {
      literal("'", false);
    } else if (!is_ascii(c)) {
      return std::unexpected("unexpected non-ASCII character");
    } else {
      out += text[i++];
    }
  }
  return out;
}

// ---------------------------------------------------------------- writing

// The shortest decimal that reads back to the same 32-bit value.
std::string shortest_float(float value, std::chars_format format) {
  // to_chars without a precision gives the shortest round-trip text; on failure the result is
  // empty. Even the longest fixed-form float stays well under the 64-byte buffer.
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  return std::string(buffer.data(), ec == std::errc() ? end : buffer.data());
}

// Fixed format avoids exponents, e.g. 0.8f gives "0.8" and 1.0f gives "1", then "1.0" so TOML
// reads a float; NaN keeps its sign.
std::string toml_float(float value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string s = shortest_float(value, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Picks the plainest form that reads back the same: a plain basic string when possible, e.g.
// C:\Music becomes the literal 'C:\Music', and a fully escaped basic string when the text holds
// both a single quote and a double quote or backslash, or any control character. Non-ASCII is
// written unchanged.
std::string toml_string(std::string_view text) {
  bool has_double = false, has_single = false, has_backslash = false, has_control = false;
  for (unsigned char c : text) {
    has_double |= c == '"';
    has_single |= c == '\'';
    has_backslash |= c == '\\';
    has_control |= is_control(c);
  }
  if (!has_double && !has_backslash && !has_control) return fmt::format("\"{}\"", text);
  if (!has_single && !has_control) return fmt::format("'{}'", text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A JSON number holding the shortest decimal of the 32-bit value (null when not finite).
shell::Json json_float(float value) {
  // Going through the shortest decimal keeps the float's short form: widening 0.1f directly would
  // print 0.10000000149011612, this prints 0.1.
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(shortest_float(value, std::chars_format::general).c_str(), nullptr);
}

}  // namespace

std::string_view to_string(Repeat value) { return enum_name(value); }
std::string_view to_string(DefaultView value) { return enum_name(value); }
std::string_view to_string(SortBy value) { return enum_name(value); }
std::string_view to_string(SortOrder value) { return enum_name(value); }
std::string_view to_string(TrackViewDensity value) { return enum_name(value); }

// Reuses read_enum, so JSON errors carry the same messages, thrown as std::runtime_error; a
// non-string gives the invalid-type message.
void from_json(const shell::Json& json, DefaultView& value) {
  if (auto error = read_enum(from_json_value(json), value)) throw std::runtime_error(*error);
}

void to_json(shell::Json& json, DefaultView value) { json = std::string(enum_name(value)); }

Config default_config() { return Config{}; }

// TOML has no null, so an empty optional is left out; on reading back read_fields gives that key
// its default value.
std::string config_to_toml(const Config& c) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) { out += fmt::format("{} = {}\n", key, value); };
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  line("language", toml_string(c.language));
  line("theme", toml_string(c.theme));
  if (c.ui_accent_color) line("ui_accent_color", toml_string(*c.ui_accent_color));
  line("audio_volume", toml_float(c.audio_volume));
  if (c.audio_playback_rate) line("audio_playback_rate", toml_float(*c.audio_playback_rate));
  line("audio_follow_playing_track", boolean(c.audio_follow_playing_track));
  line("audio_muted", boolean(c.audio_muted));
  line("audio_shuffle", boolean(c.audio_shuffle));
  line("audio_repeat", toml_string(enum_name(c.audio_repeat)));
  line("audio_stream_server", boolean(c.audio_stream_server));
  line("default_view", toml_string(enum_name(c.default_view)));
  line("library_sort_by", toml_string(enum_name(c.library_sort_by)));
  line("library_sort_order", toml_string(enum_name(c.library_sort_order)));
  // An empty list is "[]", one folder stays inline, and more go one per line with a trailing
  // comma, which TOML allows.
  if (c.library_folders.empty()) {
    line("library_folders", "[]");
  } else if (c.library_folders.size() == 1) {
    line("library_folders", "[" + toml_string(c.library_folders.front()) + "]");
  } else {
    std::string array = "[\n";
    for (const auto& folder : c.library_folders) array += "    " + toml_string(folder) + ",\n";
    array += "]";
    line("library_folders", array);
  }
  line("library_autorefresh", boolean(c.library_autorefresh));
  line("sleepblocker", boolean(c.sleepblocker));
  line("auto_update_checker", boolean(c.auto_update_checker));
  line("notifications", boolean(c.notifications));
  line("track_view_density", toml_string(enum_name(c.track_view_density)));
  line("wayland_compat", boolean(c.wayland_compat));
  line("menu_bar_visible", boolean(c.menu_bar_visible));
  return out;
}

// Out-of-range or NaN values are replaced by their defaults, and one message per replaced value is
// returned. Example: audio_volume 1.5 gives "`audio_volume` must be a number from 0 to 1, not 1.5"
// and takes the default volume.
std::vector<std::string> reset_unusable_numbers(Config& config) {
  std::vector<std::string> problems;
  const Config defaults = default_config();
  auto check = [&problems](std::string_view key, float& value, float low, float high, float fallback) {
    if (value >= low && value <= high) return;  // false for NaN too
    problems.push_back(fmt::format("`{}` must be a number from {} to {}, not {}", key, low, high, toml_float(value)));
    value = fallback;
  };
  check("audio_volume", config.audio_volume, 0.0f, 1.0f, defaults.audio_volume);
  if (config.audio_playback_rate) {
    // Dereferences the default rate, so default_config must carry a playback rate.
    check("audio_playback_rate", *config.audio_playback_rate, 0.5f, 5.0f, *defaults.audio_playback_rate);
  }
  return problems;
}

// Order matters: the ASCII rewrite runs before toml::parse, then values are flattened and read; a
// parse failure returns only the parser's description.
std::expected<Config, std::string> config_from_toml(std::string_view text) {
  auto ascii = ascii_toml(text);
  if (!ascii) return std::unexpected(ascii.error());
  toml::table table;
  try {
    table = toml::parse(*ascii);
  } catch (const toml::parse_error& e) {
    return std::unexpected(std::string(e.description()));
  }
  Fields fields;
  for (const auto& [key, node] : table) fields.emplace_back(std::string(key.str()), from_toml(node));
  return read_fields(fields);
}

// Unlike the TOML writer, empty optionals are written as null, which read_text and read_float read
// back as empty.
shell::Json config_to_json_value(const Config& c) {
  shell::Json j = shell::Json::object();
  auto optional_text = [](const std::optional<std::string>& s) { return s ? shell::Json(*s) : shell::Json(nullptr); };
  j["language"] = c.language;
  j["theme"] = c.theme;
  j["ui_accent_color"] = optional_text(c.ui_accent_color);
  j["audio_volume"] = json_float(c.audio_volume);
  j["audio_playback_rate"] = c.audio_playback_rate ? json_float(*c.audio_playback_rate) : shell::Json(nullptr);
  j["audio_follow_playing_track"] = c.audio_follow_playing_track;
  j["audio_muted"] = c.audio_muted;
  j["audio_shuffle"] = c.audio_shuffle;
  j["audio_repeat"] = enum_name(c.audio_repeat);
  j["audio_stream_server"] = c.audio_stream_server;
  j["default_view"] = enum_name(c.default_view);
  j["library_sort_by"] = enum_name(c.library_sort_by);
  j["library_sort_order"] = enum_name(c.library_sort_order);
  j["library_folders"] = c.library_folders;
  j["library_autorefresh"] = c.library_autorefresh;
  j["sleepblocker"] = c.sleepblocker;
  j["auto_update_checker"] = c.auto_update_checker;
  j["notifications"] = c.notifications;
  j["track_view_density"] = enum_name(c.track_view_density);
  j["wayland_compat"] = c.wayland_compat;
  j["menu_bar_visible"] = c.menu_bar_visible;
  return j;
}

std::string config_to_json(const Config& config) {
  // Folder paths and texts come from valid strings; replace rather than throw regardless.
  return config_to_json_value(config).dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

std::expected<Config, std::string> config_from_json(const shell::Json& json) {
  // Example: a JSON array gives "invalid type: sequence, expected struct Config".
  if (!json.is_object()) return std::unexpected(invalid_type(from_json_value(json), "struct Config"));
  Fields fields;
  for (const auto& [key, value] : json.items()) fields.emplace_back(key, from_json_value(value));
  return read_fields(fields);
}

// ---------------------------------------------------------------- the file

AppError file_write_error(const std::filesystem::path& path, std::error_code error) {
  // A device, FIFO, socket or folder where the file should be: name the file.
  if (error.category() == shell::files::not_regular_category()) {
    // Example: "cannot write" followed by the quoted path and the error's message.
    return AppError::io_message(fmt::format("cannot write {}: {}", path_quoted(path), error.message()));
  }
  return AppError::io(error);
}

Result<void> write_text_file(const std::filesystem::path& path, std::string_view text) {
  // write_file_atomically reports failure through a non-zero error code, which converts to true.
  if (auto error = shell::files::write_file_atomically(path, text)) return std::unexpected(file_write_error(path, error));
  return {};
}

Result<void> write_config_file(const std::filesystem::path& path, const Config& config) {
  return write_text_file(path, config_to_toml(config));
}

// Tries XDG_CONFIG_HOME, used only when absolute, then HOME/.config, then the home folder from the
// user's passwd entry; nullopt when none gives a path.
std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::filesystem::path(home) / ".config";
  // If the entry does not fit in this buffer, getpwuid_r fails and the lookup gives nullopt.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir) / ".config";
  }
  return std::nullopt;
}

// Without a config folder the process ends with status 1; std::_Exit runs no exit handlers and
// does not flush streams, so pending output is flushed first.
std::filesystem::path get_storage_dir() {
  auto dir = user_config_dir();
  if (!dir) {
    std::fflush(nullptr);
    std::fputs("Get config dir\n", stderr);
    std::_Exit(1);
  }
  return *dir / "sonavel";
}

// ---------------------------------------------------------------- manager

ConfigManager::ConfigManager(std::filesystem::path path, Config config)
    : path_(std::move(path)), config_(std::move(config)) {}

Config ConfigManager::read_config() const {
  // Returns a copy taken under the shared lock, so callers never hold a reference into config_.
  std::shared_lock lock(mutex_);
  return config_;
}

Result<void> ConfigManager::save_config() const {
  // save_mutex_ makes whole saves run one at a time; mutex_ is held shared during the write, so
  // read_config is not blocked by a save.
  std::lock_guard serial(save_mutex_);
  std::shared_lock lock(mutex_);
  if (auto written = write_config_file(path_, config_); !written) return written;
  shell::log::info(kLogTarget, "Config updated");
  return {};
}

void ConfigManager::set_startup_notes(std::vector<std::string> notes) {
  std::lock_guard lock(notes_mutex_);
  startup_notes_ = std::move(notes);
}

std::vector<std::string> ConfigManager::take_startup_notes() {
  std::lock_guard lock(notes_mutex_);
  // Hands the notes over and leaves the list empty, so a second call returns nothing.
  return std::exchange(startup_notes_, {});
}

Result<void> ConfigManager::set_sleepblocker_flag(bool value) {
  // The change is made first; this method does not undo it when saving fails, it only returns the
  // save error.
  update([value](Config& c) { c.sleepblocker = value; });
  return save_config();
}

Result<void> ConfigManager::set_menu_bar_flag(bool value) {
  update([value](Config& c) { c.menu_bar_visible = value; });
  return save_config();
}

}  // namespace sonavel
