#include "libs/track/tags/wav_view.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/id3v2_walk.hpp"
#include "libs/track/tags/taglib_mirror.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "the WAV view transcribes TagLib 1.13's RIFF::File::read (chunk names, sizes, padding), "
              "RIFF::WAV::File::read and RIFF::WAV::Properties::read (which chunks it takes): read them again "
              "in the new TagLib and change what differs, then this check");

namespace {

bool valid_name(std::string_view name) {
  return name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127;
         });
}

// A little-endian 32-bit number of the (up to four) bytes there are.
long le32(std::string_view b) { return static_cast<long>(little_endian(b.substr(0, 4))); }

std::string chunk_header(std::string_view name, long n) {
  return std::string(name) + store_le32(static_cast<std::uint32_t>(n));
}

// A chunk as TagLib's walk takes it: where its data lies, and whether the byte after
// it is taken as padding.
struct Chunk {
  char id[4] = {};
  long data = 0, size = 0;
  int padding = 0;
  std::string_view name() const { return {id, 4}; }
};

// TagLib's walk over the chunks (RIFF::File::read), handing `f` each chunk: it ends at
// a name that is not printable or a chunk that runs past the file's end; after a chunk
// that ends on an odd offset it takes the next byte as padding when it is zero or when
// the four bytes after it are a chunk name. It keeps a chunk's offset as a 32-bit
// number: past 4 GiB its walk wraps around, and it reads the chunk's data there. False
// when the file holds more chunks than a real one (or TagLib's walk goes round in a
// circle).
template <class F>
bool walk_chunks(SourceFile& file, F&& f) {
  long count = 0;
  for (long offset = 12; offset + 8 <= file.size();) {
    const std::string_view head = file.peek(offset, 8);
    if (head.size() < 8 || !valid_name(head.substr(0, 4))) break;
    Chunk chunk;
    head.copy(chunk.id, 4);
    chunk.size = le32(head.substr(4));
    if (offset + 8 + chunk.size > file.size()) break;
    if (++count > MAX_TAG_PARTS) return false;
    chunk.data = static_cast<std::uint32_t>(offset + 8);
    offset = static_cast<std::uint32_t>(chunk.data + chunk.size);
    if (offset & 1) {
      const std::string after(file.peek(offset, 5));
      if (!after.empty() && (after[0] == '\0' || valid_name(std::string_view(after).substr(1)))) {
        chunk.padding = 1;
        ++offset;
      }
    }
    f(std::move(chunk));
  }
  return true;
}

// The chunks TagLib reads of a WAV (RIFF::WAV::File::read, WAV::Properties::read), in
// their order: the first ID3v2 chunk, the first "fmt " that holds anything, the first
// "data" that with its padding holds anything (its size and padding, added as 32-bit
// numbers, are the stream's length), the first "fact" whose sample count (its first
// four bytes, fewer when it is shorter) is not zero. TagLib reads and drops the
// others, or never reads them. Nothing when the file holds more chunks than a real one.
std::optional<std::vector<Chunk>> chunks_read(SourceFile& file) {
  enum { ID3, FMT, DATA, FACT };
  std::vector<Chunk> read;
  bool taken[4] = {false, false, false, false};
  const auto take = [&](int kind, Chunk&& c) {
    taken[kind] = true;
    read.push_back(std::move(c));
  };
  const bool walked = walk_chunks(file, [&](Chunk c) {
    if (c.name() == "ID3 " || c.name() == "id3 ") {
      if (!taken[ID3]) take(ID3, std::move(c));
    } else if (c.name() == "fmt ") {
      if (!taken[FMT] && c.size > 0) take(FMT, std::move(c));
    } else if (c.name() == "data") {
      if (!taken[DATA] && static_cast<std::uint32_t>(c.size + c.padding) != 0) take(DATA, std::move(c));
    } else if (c.name() == "fact") {
      if (!taken[FACT] && le32(file.peek(c.data, std::min(c.size, 4L))) != 0) take(FACT, std::move(c));
    }
  });
  if (!walked) return std::nullopt;
  return read;
}

// The data chunk, last in the view: TagLib counts its size and pad byte as the
// stream's length, so the view gives it its pad byte in its size, and TagLib's walk
// ends with the view after it. Where it would end past 4 GiB, TagLib's offset (a 32-bit
// number) wraps around. Back into the chunk's own header (a size of 4 GiB less 8 bytes
// or more), its walk goes on there as it does in the file, and the chunk is shown as
// it stands. Back onto the chunks in front of it, its walk would go round them again:
// the chunk is shown a little shorter (by no more than the bytes in front of it, out
// of 4 GiB), ending before 4 GiB.
void add_data(View& view, const Chunk& c) {
  constexpr long FOUR_GIB = 1L << 32;
  long size = c.size + c.padding;  // not 4 GiB: a chunk TagLib takes holds less
  if (const long room = FOUR_GIB - 1 - (view.added() + 8); size > room && size < FOUR_GIB - 8) size = room;
  view.add_bytes(chunk_header(c.name(), size));
  view.add_file_range(c.data, std::min(c.size, size));
  if (size > c.size) view.add_bytes(std::string(1, '\0'));
}

}  // namespace

// The view holds the RIFF header and the chunks TagLib reads, the tag as the program
// reads it. TagLib is made to take every decision on the view that it takes on the
// file: each chunk but the data chunk starts on an even offset of the view and, when
// of an odd size, is followed by a zero byte, which TagLib takes as its padding; the
// data chunk comes last.
Walk view_wav(SourceFile& file, TagBudget& budget, View& view, bool pictures) {
  if (file.size() < 12) return Walk::AsItStands;
  const auto chunks = chunks_read(file);
  if (!chunks) return Walk::TooLarge;
  view.add_file_range(0, 12);
  const Chunk* data = nullptr;
  for (const auto& c : *chunks) {
    if (c.name() == "data") {
      data = &c;
    } else if (c.name() == "fmt " || c.name() == "fact") {
      view.add_bytes(chunk_header(c.name(), c.size));
      view.add_file_range(c.data, c.size);
      if (c.size & 1) view.add_bytes(std::string(1, '\0'));
    } else {
      auto copy = copy_id3v2(file, budget, c.data, pictures);
      if (!copy) return Walk::TooLarge;
      view.add_bytes(chunk_header(c.name(), copy->size));
      view.add_pieces(copy->pieces);
      if (copy->size & 1) view.add_bytes(std::string(1, '\0'));
    }
  }
  if (data != nullptr) add_data(view, *data);
  return view.finish();
}

}  // namespace sonavel::track::tags
