#include "libs/track/tags/vorbis_comment.hpp"

#include "libs/track/tags/budget.hpp"

namespace sonavel::track::tags {

std::optional<long> field_count_to_cut(SourceFile& file, long data, long length) {
  if (length < 8) return std::nullopt;
  const auto u32 = [&](long at) -> std::optional<long> {
    const auto b = file.peek(at, 4);
    if (b.size() < 4) return std::nullopt;
    const auto u = [&](int i) { return static_cast<long>(static_cast<unsigned char>(b[i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
  };
  const auto vendor = u32(data);
  if (!vendor || *vendor > length - 8) return std::nullopt;
  const long at = data + 4 + *vendor;
  if (const auto count = u32(at); count && *count > MAX_TAG_VALUES) return at;
  return std::nullopt;
}

std::string cut_field_count() {
  std::string count(4, '\0');
  for (int b = 0; b < 4; ++b) count[b] = static_cast<char>((MAX_TAG_VALUES >> (8 * b)) & 0xFF);
  return count;
}

}  // namespace sonavel::track::tags
