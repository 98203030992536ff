#pragma once
// Appending JSON text straight to a string, for answers too large to build as a
// `shell::Json` value first. The output is byte for byte what the JSON library writes
// for the same value: compact, control characters escaped, invalid UTF-8 replaced by
// U+FFFD; non-ASCII characters as they are (`dump_json`), or in the ASCII form as
// \u escapes (surrogate pairs beyond U+FFFF), which is what the page receives.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

enum class JsonForm { Utf8, Ascii };

// `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text, JsonForm form = JsonForm::Utf8);
// A list of texts as a JSON array of strings.
void append_json_strings(std::string& out, std::span<const std::string> texts, JsonForm form = JsonForm::Utf8);
// One well-formed UTF-8 sequence (one character) as \u escapes: a surrogate pair
// beyond U+FFFF.
void append_json_escape(std::string& out, std::string_view sequence);
void append_json_uint(std::string& out, std::uint64_t value);
// The number, or null when absent.
void append_json_uint(std::string& out, const std::optional<std::uint64_t>& value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace shell
