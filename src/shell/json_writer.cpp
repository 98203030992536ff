/*
 * Writes JSON strings, string arrays and unsigned numbers straight into a caller's buffer.
 * `append_string` skips runs that need no escape, eight bytes at a time where it can, and copies
 * each run whole. It escapes only quotes, backslashes and control characters. In the ASCII form,
 * each non-ASCII character goes through `append_json_escape`, which writes one or two
 * `append_unit` escapes. Text with a bad UTF-8 sequence is handed to the JSON library instead.
 */
#include "shell/json_writer.hpp"

#include <charconv>
#include <cstring>

#include "shell/json.hpp"
#include "shell/utf8.hpp"

namespace shell {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero exactly when some byte of x is zero; XOR with a repeated byte first turns "holds this
// byte" into "holds a zero byte".
constexpr std::uint64_t zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// True when any of the eight bytes is not plain printable ASCII other than '"' and '\\'.
constexpr bool special(std::uint64_t x) {
  // A false alarm only sends the chunk to the per-byte path below, which judges each byte itself,
  // so this test only has to flag every byte that needs attention.
  return ((x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | zero_byte(x ^ (kOnes * '"')) |
          zero_byte(x ^ (kOnes * '\\'))) != 0;
}

// A UTF-16 code unit as a \u escape, in the JSON library's lowercase hex.
void append_unit(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                         kHex[unit & 15]};
  out.append(escape, sizeof escape);
}

template <JsonForm Form>
void append_string(std::string& out, std::string_view text) {
  // Where this string starts in `out`, so the fallback can drop the partial output and write the
  // whole string again.
  const std::size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  // `start` is the first byte not yet copied; plain bytes are only stepped over and copied as one
  // run when an escape or the end is reached.
  std::size_t start = 0, i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if (!special(chunk)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(p + i, n - i);
      if (length == 0) {
        // Rare (track texts are checked when read): the JSON library's replacement rules.
        out.resize(mark);
        // Asked to replace rather than throw, the library writes U+FFFD for bad bytes; the third
        // argument turns on its ASCII-only escaping in the ASCII form.
        out += Json(std::string(text)).dump(-1, ' ', Form == JsonForm::Ascii, Json::error_handler_t::replace);
        return;
      }
      if constexpr (Form == JsonForm::Ascii) {
        out.append(text.data() + start, i - start);
        append_json_escape(out, text.substr(i, length));
        start = i + length;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + start, i - start);
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: append_unit(out, c);
    }
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

}  // namespace

void append_json_escape(std::string& out, std::string_view sequence) {
  const auto* p = reinterpret_cast<const unsigned char*>(sequence.data());
  const std::size_t length = sequence.size();
  unsigned code = p[0] & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3f);
  if (code >= 0x10000) {
    code -= 0x10000;
    append_unit(out, 0xd800 + (code >> 10));
    append_unit(out, 0xdc00 + (code & 0x3ff));
  } else {
    append_unit(out, code);
  }
}

void append_json_string(std::string& out, std::string_view text, JsonForm form) {
  if (form == JsonForm::Ascii) append_string<JsonForm::Ascii>(out, text);
  else append_string<JsonForm::Utf8>(out, text);
}

void append_json_strings(std::string& out, std::span<const std::string> texts, JsonForm form) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, texts[i], form);
  }
  out += ']';
}

void append_json_uint(std::string& out, std::uint64_t value) {
  // Twenty places hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
  // short.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_json_uint(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) append_json_uint(out, *value);
  else out += "null";
}

}  // namespace shell
