/*
 * Checks that parse_range turns a Range header value and a file size into one inclusive byte
 * range, or refuses it; each row pairs a value and a size with the range expected, std::nullopt
 * for a refusal.
 */
#include "shell/http_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::ByteRange;
using shell::parse_range;

struct Case {
  std::string value;
  std::uint64_t size;
  std::optional<ByteRange> expected;
};

TEST(HttpRange, AcceptsOnlyOneRangeInsideTheFile) {
  // Ends are inclusive, so an open end becomes size - 1: "bytes=90-" of 100 bytes gives {90, 99},
  // "bytes=0-" of 1 byte gives {0, 0}, and an empty file has no last byte, hence no range.
  const Case cases[] = {
      {"bytes=0-9", 100, ByteRange{0, 9}},
      {"bytes=90-", 100, ByteRange{90, 99}},
      {"bytes=99-99", 100, ByteRange{99, 99}},
      {"bytes=+5-+6", 100, ByteRange{5, 6}},
      {"bytes=0-", 1, ByteRange{0, 0}},
      {"bytes=0-", 0, std::nullopt},          // nothing to send from an empty file
      {"bytes=100-", 100, std::nullopt},      // starts past the end
      {"bytes=0-100", 100, std::nullopt},     // ends past the end
      {"bytes=9-0", 100, std::nullopt},       // backwards
      {"bytes=-10", 100, std::nullopt},       // suffix form
      {"bytes=0-1,5-6", 100, std::nullopt},   // several ranges
      {"bytes = 0-1", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=0x1-2", 100, std::nullopt},
      {"bytes=18446744073709551616-", 100, std::nullopt},  // overflows 64 bits
      {std::string("bytes=0-1\n"), 100, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, c.size), c.expected) << c.value;
}

}  // namespace
