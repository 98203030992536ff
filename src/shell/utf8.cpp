/*
 * Checks and cuts UTF-8 text. utf8_sequence sorts the lead byte and narrows the allowed second
 * byte; is_valid_utf8 and echo_cut walk text with it, while utf8_prefix only steps back over
 * continuation bytes.
 */
#include "shell/utf8.hpp"

namespace shell {

std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // After 0xE0 the second byte must be at least 0xA0, ruling out overlong forms; after 0xED at
    // most 0x9F, ruling out surrogates.
    if (c == 0xE0) low = 0xA0;
    else if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    // 0xF0 needs at least 0x90, the start of U+10000; 0xF4 allows at most 0x8F, capping at
    // U+10FFFF.
    if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // n < length catches a sequence cut short by the end of the text.
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_at(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && max_bytes - end < 4) --end;
  return text.substr(0, end);
}

std::string echo_cut(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    const std::size_t length = utf8_sequence_at(text, i);
    // A bad byte advances by one and counts as a character: "a\xFFb" with a limit of 2 gives
    // "a\xFF…".
    i += length ? length : 1;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\u2026";
  return out;
}

}  // namespace shell
