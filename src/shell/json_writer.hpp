#pragma once
// Appending JSON text straight to a string, for answers too large to build as a
// `shell::Json` value first. The output is byte for byte what `dump_json` writes for
// the same value: compact, non-ASCII characters as they are, control characters
// escaped, invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
// A list of texts as a JSON array of strings.
void append_json_strings(std::string& out, std::span<const std::string> texts);
void append_json_uint(std::string& out, std::uint64_t value);
// The number, or null when absent.
void append_json_uint(std::string& out, const std::optional<std::uint64_t>& value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace shell
