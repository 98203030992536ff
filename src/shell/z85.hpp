#pragma once
// Z85 (ZeroMQ base-85) text encoding of binary data whose length is a multiple of 4.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// nullopt when the length is not a multiple of 4.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// nullopt when the length is not a multiple of 5 or a character is outside the alphabet.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

// 16 random bytes from the operating system's generator, as 20 Z85 characters.
std::string random_invoke_key();

}  // namespace shell
