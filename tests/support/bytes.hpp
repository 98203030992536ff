#pragma once
// 32-bit integers as the formats lay them out: little-endian (RIFF chunk sizes, APE
// items, Vorbis comment lengths) and big-endian (MP4 atom sizes, FLAC picture fields).
#include <cstddef>
#include <cstdint>
#include <string>

namespace sonavel::testing {

// The 4 bytes of `n`, least significant first.
inline std::string le32(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// The 4 bytes of `n`, most significant first.
inline std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The little-endian integer in the 4 bytes of `b` at `at` (throws past its end).
inline std::uint32_t le32_at(const std::string& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b.at(at + i))); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

// The big-endian integer in the 4 bytes of `b` at `at` (throws past its end).
inline std::uint32_t be32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}

}  // namespace sonavel::testing
