#pragma once
// Numbers as the tag formats store them, read from and written to bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace sonavel::track::tags {

// A little-endian number of the bytes there are (none reads as 0): a number cut by the
// end of its data is read from the bytes there are. Up to eight bytes.
inline std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t n = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) n = (n << 8) | static_cast<unsigned char>(*it);
  return n;
}

// A big-endian number of the bytes there are, as little_endian.
inline std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t n = 0;
  for (const char c : bytes) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

// `n` as four bytes, least significant first.
inline std::string store_le32(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// `n` as four bytes, most significant first.
inline std::string store_be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace sonavel::track::tags
