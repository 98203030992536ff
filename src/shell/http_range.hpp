#pragma once
// One byte range of an HTTP Range header, as the stream server and the asset
// protocol accept it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace shell {

// One accepted byte range, both ends inclusive: start <= end < size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start + 1; }
  bool operator==(const ByteRange&) const = default;
};

// Reads a Range header value against a file of `size` bytes: only the single form
// "bytes=<start>-[<end>]" with plain decimal numbers inside the file is accepted.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

}  // namespace shell
