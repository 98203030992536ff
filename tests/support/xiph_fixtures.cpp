/*
 * Builds Ogg and FLAC test files byte by byte. StreamedBytes pairs a size with a fill callback, so
 * a packet or block is produced piece by piece while it is written rather than held whole.
 * ogg_parts and flac_parts cut a real file into its header packets or STREAMINFO and the bytes
 * after them. write_ogg_pages, write_ogg and write_flac then put files back together from such
 * parts, with the test's own comment or block placed among them.
 */
#include "support/xiph_fixtures.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/ogg_shapes.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_shapes.hpp"

namespace sonavel::testing {

namespace fs = std::filesystem;

namespace {

// s.at throws std::out_of_range past the end, so a truncated file ends the parsing with an
// exception; the unsigned char cast keeps bytes above 0x7F from turning negative.
std::uint32_t byte_at(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }

}  // namespace

StreamedBytes StreamedBytes::of(std::string bytes) {
  // The lambda holds the shared_ptr, so the bytes live as long as any copy of the StreamedBytes;
  // fill copies with no bounds check, so callers keep offset + n within size.
  auto held = std::make_shared<std::string>(std::move(bytes));
  return {held->size(), [held](std::uint64_t offset, char* out, std::size_t n) { std::memcpy(out, held->data() + offset, n); }};
}

StreamedBytes StreamedBytes::repeated(std::string head, std::string repeat, std::uint64_t count) {
  auto h = std::make_shared<std::string>(std::move(head));
  auto r = std::make_shared<std::string>(std::move(repeat));
  return {h->size() + r->size() * count, [h, r](std::uint64_t offset, char* out, std::size_t n) {
            while (n > 0) {
              const bool in_head = offset < h->size();
              const std::string& from = in_head ? *h : *r;
              // Offsets past the head wrap by the repeat's length: with a 10-byte head and a
              // 4-byte repeat, offset 17 reads repeat byte (17 - 10) % 4 = 3.
              const std::size_t at = in_head ? offset : (offset - h->size()) % r->size();
              // Each pass copies only up to the end of the current head or repeat, so a request
              // that spans several of them loops.
              const std::size_t take = std::min(n, from.size() - at);
              std::memcpy(out, from.data() + at, take);
              out += take;
              offset += take;
              n -= take;
            }
          }};
}

std::string xiph_comment(const std::vector<std::string>& fields, const std::string& vendor, std::int64_t count) {
  std::string out = le32(static_cast<std::uint32_t>(vendor.size())) + vendor;
  // A negative count writes the real number of fields; any other value is written as given, so a
  // test can declare more or fewer fields than follow.
  out += le32(static_cast<std::uint32_t>(count >= 0 ? count : static_cast<std::int64_t>(fields.size())));
  for (const auto& f : fields) out += le32(static_cast<std::uint32_t>(f.size())) + f;
  return out;
}

StreamedBytes xiph_comment_repeated(const std::vector<std::string>& fields, const std::string& repeat, std::uint64_t n) {
  // The declared count is the held fields plus n, matching what the stream will hold, and each
  // repeat carries its own length prefix.
  std::string head = xiph_comment(fields, "test", static_cast<std::int64_t>(fields.size() + n));
  return StreamedBytes::repeated(std::move(head), le32(static_cast<std::uint32_t>(repeat.size())) + repeat, n);
}

OggParts ogg_parts(const fs::path& file, int header_packets) {
  const std::string bytes = read_file(file);
  OggParts parts;
  std::string packet;
  std::size_t offset = 0;
  // Walks pages from the file's start, joining segment data into packets until enough header
  // packets are complete.
  while (static_cast<int>(parts.headers.size()) < header_packets) {
    if (bytes.compare(offset, 4, "OggS") != 0) throw std::runtime_error("not an Ogg page in " + file.string());
    // Byte 26 of a page header is its segment count, and the lacing table starts at byte 27, right
    // before the data.
    const std::size_t segments = byte_at(bytes, offset + 26);
    std::size_t data = offset + 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t lacing = byte_at(bytes, offset + 27 + i);
      packet += bytes.substr(data, lacing);
      data += lacing;
      // A lacing value of 255 means the packet goes on; any smaller value ends it.
      if (lacing < 255) parts.headers.push_back(std::exchange(packet, {}));
    }
    offset = data;
  }
  // A started packet left over means the next page continues it, so rest would not begin on a
  // packet boundary.
  if (!packet.empty()) throw std::runtime_error("the header packets do not end a page in " + file.string());
  parts.rest = bytes.substr(offset);
  return parts;
}

void write_ogg_pages(std::ostream& out, const std::vector<StreamedBytes>& packets, const OggLayout& layout,
                     std::uint32_t serial, std::uint32_t first_sequence) {
  std::uint32_t sequence = first_sequence;
  std::string lacing, data;
  bool continued = false;
  const auto flush = [&](bool last, bool next_continued) {
    std::string page = "OggS";
    page += '\0';
    // Flag bits: 1 when the page continues a packet, 2 for sequence 0, 4 on the last page when
    // layout.eos.
    page += static_cast<char>((continued ? 1 : 0) | (sequence == 0 ? 2 : 0) | (last && layout.eos ? 4 : 0));
    const auto granule = static_cast<std::uint64_t>(sequence == first_sequence ? layout.first_granule : layout.granule);
    page += le32(static_cast<std::uint32_t>(granule)) + le32(static_cast<std::uint32_t>(granule >> 32));
    // The checksum field is written as zero, then filled in by fix_ogg_checksums over the whole
    // page.
    page += le32(serial) + le32(sequence++) + le32(0);
    page += static_cast<char>(lacing.size());
    page += lacing + data;
    fix_ogg_checksums(page);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    lacing.clear();
    data.clear();
    continued = next_continued;
  };
  for (std::size_t k = 0; k < packets.size(); ++k) {
    const auto& packet = packets[k];
    std::uint64_t done = 0;
    for (bool more = true; more;) {
      // A page holding layout.segments lacing values is flushed before the next one is added, and
      // the next page is marked continued.
      if (static_cast<int>(lacing.size()) == layout.segments) flush(false, true);
      const std::uint64_t left = packet.size - done;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 255));
      lacing += static_cast<char>(n);
      const std::size_t at = data.size();
      data.resize(at + n);
      if (n > 0) packet.fill(done, data.data() + at, n);
      done += n;
      // A length that is a multiple of 255 ends with a zero lacing value: 510 bytes gives 255,
      // 255, 0.
      more = n == 255;
    }
    const bool last_packet = k + 1 == packets.size();
    const bool ends = std::find(layout.page_ends.begin(), layout.page_ends.end(), static_cast<int>(k)) != layout.page_ends.end();
    // Without a listed page end, packets share pages, and a new page starts only when segments run
    // out.
    if (last_packet || ends) flush(last_packet, false);
  }
}

fs::path write_ogg(const fs::path& dest, const std::vector<StreamedBytes>& packets, const OggLayout& layout,
                   const std::string& after, const std::string& before) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  out << before;
  write_ogg_pages(out, packets, layout);
  out << after;
  return dest;
}

FlacParts flac_parts(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.compare(0, 4, "fLaC") != 0) throw std::runtime_error("not a FLAC stream: " + file.string());
  FlacParts parts;
  std::size_t offset = 4;
  // Each block header holds the last flag in bit 7, the type in the low 7 bits and a 24-bit
  // big-endian length; only type 0, STREAMINFO, is kept.
  for (bool last = false; !last;) {
    const int type = static_cast<int>(byte_at(bytes, offset) & 0x7F);
    last = (byte_at(bytes, offset) & 0x80) != 0;
    const std::size_t length = (byte_at(bytes, offset + 1) << 16) | (byte_at(bytes, offset + 2) << 8) | byte_at(bytes, offset + 3);
    if (type == 0) parts.streaminfo = bytes.substr(offset + 4, length);
    offset += 4 + length;
  }
  parts.audio = bytes.substr(offset);
  return parts;
}

std::string flac_block(int type, const std::string& data, bool last) {
  const auto n = static_cast<std::uint32_t>(data.size());
  return std::string{static_cast<char>(type | (last ? 0x80 : 0)), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         data;
}

fs::path write_flac(const fs::path& dest, const std::vector<std::string>& blocks, const std::string& audio,
                    const StreamedBytes* streamed, std::size_t streamed_at, int streamed_type, bool streamed_last) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  out << "fLaC";
  // The loop runs to blocks.size() inclusive, so streamed_at equal to the count puts the streamed
  // block after every held block.
  for (std::size_t i = 0; i <= blocks.size(); ++i) {
    if (streamed != nullptr && i == streamed_at) {
      // The header carries only the low 24 bits of size.
      const auto n = static_cast<std::uint32_t>(streamed->size);
      out << std::string{static_cast<char>(streamed_type | (streamed_last ? 0x80 : 0)), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
      std::string chunk;
      for (std::uint64_t done = 0; done < streamed->size;) {
        // The streamed block is written in pieces of at most 1 MiB, so it is never held whole.
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(streamed->size - done, 1 << 20)));
        streamed->fill(done, chunk.data(), chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        done += chunk.size();
      }
    }
    if (i < blocks.size()) out << blocks[i];
  }
  out << audio;
  return dest;
}

}  // namespace sonavel::testing
