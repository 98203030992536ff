#include "libs/track/tags/mpeg_view.hpp"

#include <string>

#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/id3v2_walk.hpp"
#include "libs/track/tags/taglib_mirror.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the MPEG view transcribes how TagLib 1.13's MPEG::File finds the APE and ID3v1 tags at a "
              "stream's end (findAPE, findID3v1, APE::Footer): read them again in the new TagLib and change "
              "what differs, then this check");

// TagLib reads the APE and ID3v1 tags at a stream's end (an APE tag of a few KB can
// make it build gigabytes), and the program reads neither. They are taken off as
// TagLib finds them, again and again, however many are stacked, so that none is left
// at the end of what TagLib is shown: each one taken off moves the end back by 32
// bytes at least, so the walk ends within the bytes there are. TagLib takes an MPEG
// stream's audio to end where the APE tag's footer says the tag starts, and the view
// ends there too; the walk over an AAC stream's frames ends at the first bytes that are
// no frame, so there only the footer is left out.
long end_before_trailing_tags(SourceFile& file, long start, long end, bool whole_ape) {
  for (;;) {
    if (end - start < 256) return end;  // the view ends in zeros: no tag there
    bool found = false;
    const std::string v1(file.peek(end - 131, 8));
    if (v1.size() == 8 && v1.compare(3, 3, "TAG") == 0 && v1 != "APETAGEX") {
      end -= 128;
      found = true;
    }
    const std::string footer(file.peek(end - 32, 32));
    if (footer.size() == 32 && footer.starts_with("APETAGEX")) {
      const auto u32 = [&](std::size_t i) {
        return static_cast<long>(little_endian(std::string_view(footer).substr(i, 4)));
      };
      const long complete = u32(12) + ((u32(20) & 0x80000000L) != 0 ? 32 : 0);
      const long tag_start = end - complete;
      end = whole_ape && tag_start >= start ? std::min(tag_start, end - 32) : end - 32;
      found = true;
    }
    if (!found) return end;
  }
}

Walk view_mpeg(SourceFile& file, TagBudget& budget, View& view, bool pictures, bool adts) {
  if (file.peek(0, 3) != std::string_view("ID3", 3)) return Walk::AsItStands;
  auto copy = copy_id3v2(file, budget, 0, pictures);
  if (!copy) return Walk::TooLarge;
  const long audio = std::min(copy->end, file.size());
  const long end = end_before_trailing_tags(file, audio, file.size(), !adts);
  view.add_pieces(copy->pieces);
  view.add_file_range(audio, end - audio);
  // A short stream is followed by zeros, so that no tag TagLib looks for at the end
  // can be found in the bytes of the tag in front.
  if (end - audio < 256) view.add_bytes(std::string(256, '\0'));
  return view.finish();
}

}  // namespace sonavel::track::tags
