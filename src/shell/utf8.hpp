#pragma once
// UTF-8 well-formedness, shared by every writer and reader of text.
#include <cstddef>
#include <string_view>

namespace shell {

// Length of the well-formed UTF-8 sequence at the start of `p` (n > 0 bytes left; no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n);

inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  return utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

bool is_valid_utf8(std::string_view text);

}  // namespace shell
