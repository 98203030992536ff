#include "libs/track/tags/wav_view.hpp"

#include <algorithm>
#include <string>

#include "libs/track/tags/id3v2_walk.hpp"
#include "libs/track/tags/taglib_mirror.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the WAV view transcribes TagLib 1.13's RIFF::File::read (chunk names, sizes, padding), "
              "RIFF::WAV::File::read and RIFF::WAV::Properties::read (which chunks it takes): read them again "
              "in the new TagLib and change what differs, then this check");

// TagLib walks the RIFF chunks (RIFF::File::read) and reads an ID3v2 tag from the
// first "ID3 " or "id3 " chunk, an INFO list from the first LIST chunk, and the
// audio's properties from the "fmt ", "fact" and "data" chunks. The view holds those
// chunks alone, in their order, the tag as the program reads it.
Walk view_wav(SourceFile& file, TagBudget& budget, View& view, bool pictures) {
  const long file_size = file.size();
  if (file_size < 12) return Walk::AsItStands;
  const auto valid_name = [](std::string_view name) {
    return name.size() == 4 &&
           std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127; });
  };
  const auto le32 = [](std::string_view b) {
    const auto u = [&](int i) { return static_cast<long>(static_cast<unsigned char>(b[i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
  };
  view.add_file_range(0, 12);
  bool seen_fmt = false, seen_data = false, seen_fact = false, seen_id3 = false;
  long chunks = 0;
  for (long offset = 12; offset + 8 <= file_size;) {
    const std::string head(file.peek(offset, 8));
    const std::string name = head.substr(0, 4);
    if (!valid_name(name)) break;
    const long size = le32(std::string_view(head).substr(4));
    if (offset + 8 + size > file_size) break;
    if (++chunks > MAX_TAG_PARTS) return Walk::TooLarge;
    const long data = offset + 8;
    offset = data + size;
    bool padded = false;
    if (offset & 1) {
      const std::string after(file.peek(offset, 5));
      if (!after.empty() && (after[0] == '\0' || valid_name(std::string_view(after).substr(1)))) {
        padded = true;
        ++offset;
      }
    }
    const auto chunk_header = [&](long n) { return name + std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)}; };
    bool* seen = name == "fmt " ? &seen_fmt : name == "data" ? &seen_data : name == "fact" ? &seen_fact : nullptr;
    if (seen != nullptr && !*seen) {
      *seen = true;
      view.add_bytes(chunk_header(size));
      view.add_file_range(data, size);
      if (padded) view.add_bytes(std::string(1, '\0'));
    } else if ((name == "ID3 " || name == "id3 ") && !seen_id3) {
      seen_id3 = true;
      auto copy = copy_id3v2(file, budget, data, pictures);
      if (!copy) return Walk::TooLarge;
      view.add_bytes(chunk_header(copy->size));
      view.add_pieces(copy->pieces);
      if (copy->size & 1) view.add_bytes(std::string(1, '\0'));
    }
  }
  return view.finish();
}

}  // namespace sonavel::track::tags
