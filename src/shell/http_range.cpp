/*
 * Parses one Range header value against a file size into an inclusive byte range. Suffix ranges,
 * multiple ranges and ends past the file are refused, not repaired.
 */
#include "shell/http_range.hpp"

namespace shell {

namespace {

// A decimal number with an optional leading "+", without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before the multiply-add can wrap: value * 10 + digit must stay at most UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  for (unsigned char c : value) {
    // Any byte outside printable ASCII and tab refuses the whole value.
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
  }
  constexpr std::string_view prefix = "bytes=";
  if (!value.starts_with(prefix)) return std::nullopt;
  std::string_view rest = value.substr(prefix.size());
  auto dash = rest.find('-');
  // "bytes=-500" has an empty start and is refused by parse_u64, and "bytes=0-1,5-9" fails on the
  // end text "1,5-9".
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_u64(rest.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view end_text = rest.substr(dash + 1);
  std::optional<std::uint64_t> end;
  // An open end runs to the last byte: size 1000 with "bytes=200-" gives {200, 999}. An empty file
  // has no last byte, so it is refused.
  if (end_text.empty()) {
    if (size == 0) return std::nullopt;
    end = size - 1;
  } else {
    end = parse_u64(end_text);
    if (!end) return std::nullopt;
  }
  // An end past the file is refused, not clamped: size 1000 with "bytes=0-1000" fails.
  if (*start > *end || *end >= size) return std::nullopt;
  return ByteRange{*start, *end};
}

}  // namespace shell
