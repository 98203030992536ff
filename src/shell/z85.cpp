/*
 * Converts between bytes and Z85 text, four bytes to five characters, and builds the random invoke
 * key on top of it. Encoding reads each group of four bytes as a big-endian 32-bit number and
 * writes its five base-85 digits, most significant first. Decoding runs those steps backwards,
 * looking each character up in the same alphabet.
 */
#include "shell/z85.hpp"

#include <array>
#include <stdexcept>
#include <sys/random.h>

namespace shell {

namespace {
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Returns the character's index in the alphabet, which is its digit value, or -1 for a character
// outside it.
int digit_of(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}
}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    std::array<char, 5> chunk{};
    // Digits are filled from the end so that the most significant comes first: bytes 0,0,0,1 give
    // value 1 and the text "00001".
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(chunk.data(), chunk.size());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      int d = digit_of(text[i + k]);
      if (d < 0) return std::nullopt;
      value = value * 85 + static_cast<std::uint64_t>(d);
    }
    // Five digits reach up to 85^5−1 = 4437053124, which is above the 4294967295 that four bytes
    // hold, so such a group is rejected rather than losing its high bits.
    if (value > 0xffffffffULL) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

std::string random_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop keeps an offset and asks only for the
    // rest.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the invoke key");
    }
    filled += static_cast<std::size_t>(n);
  }
  // 16 is a multiple of 4, so the encoder cannot return nullopt here, and the 16 bytes come out as
  // 20 characters.
  return *z85_encode(bytes);
}

}  // namespace shell
