#include "libs/track/tags/vorbis_comment.hpp"

#include <algorithm>

#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the comment walk transcribes TagLib 1.13's Ogg::XiphComment::parse (its 32-bit arithmetic, when a "
              "field ends the walk, which keys it takes, upper-cases or drops): read it again in the new TagLib and "
              "change what differs, then this check");

namespace {

// The longest key the walk looks for, and the '=' (or NUL) after it.
constexpr std::uint32_t KEY_LOOK = 23;
// A picture's base64 text longer than this cannot hold a picture within the cap (the
// structure's mime type and description aside, which real pictures keep short).
constexpr std::uint64_t MAX_PICTURE_TEXT = (shell::kMaxPictureBytes + 65536) / 3 * 4;

enum class Kind { Other, Text, Picture };

// Which of the program's keys `key` is, once TagLib has upper-cased it (ASCII letters
// only). A key TagLib takes holds bytes in 0x20..0x7D alone: a byte past ASCII decodes
// to a character past it, or the whole key to nothing.
Kind kind_of(std::string_view key) {
  const auto is = [&](std::string_view name) {
    return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char c, char n) {
             return (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == n;
           });
  };
  if (std::any_of(std::begin(kXiphTextKeys), std::end(kXiphTextKeys), [&](const XiphKey& k) { return is(k.name); })) {
    return Kind::Text;
  }
  if (std::any_of(std::begin(kXiphPictureKeys), std::end(kXiphPictureKeys), is)) return Kind::Picture;
  return Kind::Other;
}

}  // namespace

CommentFields walk_comment(std::uint32_t size, const CommentReader& read, bool pictures) {
  // ByteVector::toUInt: the bytes there are (up to four), little-endian; 0 past the end.
  const auto u32 = [&](std::uint32_t at) -> std::uint32_t {
    if (at >= size) return 0;
    return static_cast<std::uint32_t>(little_endian(read(at, std::min<std::uint32_t>(4, size - at))));
  };
  std::uint32_t pos = 4 + u32(0);  // past the vendor string
  const std::uint32_t count = u32(pos);
  pos += 4;
  CommentFields fields;
  if (count > (size - 8) / 4) return fields;
  const auto walked = std::min(count, static_cast<std::uint32_t>(MAX_TAG_VALUES));
  for (std::uint32_t i = 0; i < walked; ++i) {
    const std::uint32_t length = u32(pos);
    pos += 4;
    const std::uint32_t start = pos;
    pos += length;
    if (pos > size) break;
    // A length that wraps around leaves the field running to the data's end.
    const std::uint32_t entry = start >= size ? 0 : std::min(length, size - start);
    // TagLib's key runs to the first '=' (none, or none after the first byte: no
    // field), and its text ends at the first NUL. A key the program reads, followed by a
    // NUL, is kept for TagLib to judge the rest of (the '=' after it, the bytes between,
    // which must be UTF-8); a key without a NUL is judged here.
    const auto head = read(start, std::min(entry, KEY_LOOK));
    const auto end = head.find_first_of(std::string_view("=\0", 2));
    if (end == std::string_view::npos || end == 0) continue;
    const Kind kind = kind_of(head.substr(0, end));
    if (kind == Kind::Other) continue;
    if (kind == Kind::Picture && (!pictures || entry - end - 1 > MAX_PICTURE_TEXT)) continue;
    fields.kept.push_back({start, entry, entry == length});
    // A text becomes a key and a value of four bytes a character, a list entry, and the
    // mappings' own copy; a picture its decoded bytes, the picture and the copy.
    fields.built += (kind == Kind::Text ? 5ull : 3ull) * entry + 200;
  }
  return fields;
}

std::vector<Segment> rewrite_comment(const CommentFields& fields) {
  std::vector<Segment> pieces;
  pieces.reserve(1 + 2 * fields.kept.size());
  pieces.push_back({0, 8, -1, store_le32(0) + store_le32(static_cast<std::uint32_t>(fields.kept.size()))});
  for (const auto& field : fields.kept) {
    // A field goes with its own length where that says the field's length.
    if (field.declared) {
      pieces.push_back({0, static_cast<long>(field.length) + 4, static_cast<long>(field.offset) - 4, {}});
      continue;
    }
    pieces.push_back({0, 4, -1, store_le32(field.length)});
    pieces.push_back({0, static_cast<long>(field.length), static_cast<long>(field.offset), {}});
  }
  return pieces;
}

std::optional<std::vector<Segment>> comment_within_budget(std::uint32_t size, const CommentReader& read, bool pictures,
                                                          TagBudget& budget) {
  const auto fields = walk_comment(size, read, pictures);
  if (!budget.hold(static_cast<long>(std::min<std::uint64_t>(fields.built, kTagBytesPerFile + 1)))) return std::nullopt;
  return rewrite_comment(fields);
}

long size_of(const std::vector<Segment>& pieces) {
  long n = 0;
  for (const auto& p : pieces) n += p.length;
  return n;
}

}  // namespace sonavel::track::tags
