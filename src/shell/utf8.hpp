#pragma once
// UTF-8 well-formedness, shared by every writer and reader of text.
#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Length of the well-formed UTF-8 sequence at the start of `p` (n > 0 bytes left; no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n);

inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  return utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

bool is_valid_utf8(std::string_view text);

// At most `max_bytes` bytes of `text`, cut before a UTF-8 sequence rather than inside it.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The longest text handed to a dialog or a desktop notification (64 KiB): GTK lays out
// and D-Bus copies whatever it is given, and a 10 MB text freezes the window.
inline constexpr std::size_t kDesktopTextLimit = 64 * 1024;

// How far an error text or a log line repeats a value that came from outside (an
// argument, a command name): at most this many characters.
inline constexpr std::size_t kEchoLimit = 200;
// `text` cut to `max_chars` characters (a byte that is not UTF-8 counts as one), with
// "…" in place of the rest when it is longer.
std::string echo_cut(std::string_view text, std::size_t max_chars = kEchoLimit);

}  // namespace shell
