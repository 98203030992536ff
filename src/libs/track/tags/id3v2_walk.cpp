#include "libs/track/tags/id3v2_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <taglib/id3v2extendedheader.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2header.h>

#include "libs/track/tags/frame_data.hpp"
#include "libs/track/tags/id3v2_writer.hpp"
#include "libs/track/tags/mappings.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

// The walk follows TagLib's own reading of a tag (ID3v2::Tag::parse,
// ID3v2::Tag::downgradeFrames, Frame::Header and FrameFactory::createFrame with its
// updateFrame and its 2.4 size check) step by step.
static_assert(kTagLibIs1_13,
              "the ID3v2 walk transcribes TagLib 1.13's ID3v2::Tag::parse, FrameFactory::createFrame and "
              "updateFrame, and Frame::Header: read them again in the new TagLib and change what differs "
              "(frame boundaries, the end of the walk, the ids TagLib gives), then this check");

namespace {

bool is_frame_id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// TagLib's test for a frame id that may follow a frame (four such characters).
bool is_frame_id(std::string_view id) {
  return id.size() == 4 && std::all_of(id.begin(), id.end(), is_frame_id_char);
}

// The id TagLib gives a frame of a tag of `version` once it has read it: ID3v2.2 ids
// become their 2.4 names, ID3v2.3's TYER becomes TDRC, and a 2.3 tag's 2.2-style ids
// ("TT2\0", as some writers put them) are converted as 2.2 ids. Frames TagLib keeps
// under their own id (TDAT, TIME in 2.3) keep it. Only the ids this reader uses, and
// the ones that could be mistaken for them, matter here.
std::string taglib_frame_id(std::string id, unsigned int version) {
  static const std::pair<const char*, const char*> from_22[] = {
      {"TT2", "TIT2"}, {"TAL", "TALB"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TCO", "TCON"}, {"TYE", "TDRC"},
      {"TRD", "TDRC"}, {"TRK", "TRCK"}, {"TPA", "TPOS"}, {"TCP", "TCMP"}, {"TDA", "TDA"},  {"TIM", "TIM"},
  };
  const auto convert_22 = [&](std::string& v) {
    for (const auto& [from, to] : from_22) {
      if (v == from) {
        v = to;
        return;
      }
    }
  };
  if (version == 2) convert_22(id);
  else if (version == 3 && id.size() == 4 && id[3] == '\0') {
    id.resize(3);
    convert_22(id);
  } else if (version == 3 && id == "TYER") {
    id = "TDRC";
  } else if (version > 3 && id == "TRDC") {
    id = "TDRC";
  }
  return id;
}

// Whether the program reads a frame TagLib names `id` in a tag of `version`.
bool is_read_frame(const std::string& id, unsigned int version, bool pictures) {
  if (id3v2_key(id)) return true;
  // TagLib joins a 2.3 tag's TDAT and TIME to its one TDRC (the recording date).
  if (version == 3 && (id == "TDAT" || id == "TIME")) return true;
  return pictures && (id == "APIC" || id == "PIC");
}

TagLib::ByteVector byte_vector(std::string_view bytes) {
  return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// TagLib's own reading of a frame header's ten (2.2: six) bytes.
struct FrameHeaderFields : TagLib::ID3v2::Frame {
  struct Fields {
    std::string id;  // as written
    std::uint32_t size;
    bool data_length, compressed, encrypted, unsynchronised;
  };
  static Fields of(std::string_view bytes, unsigned int version) {
    const Header header(byte_vector(bytes), version);
    return {std::string(header.frameID().data(), header.frameID().size()), header.frameSize(),
            header.dataLengthIndicator(), header.compression(), header.encryption(), header.unsynchronisation()};
  }
};

// What the walk needs of a tag's header, as TagLib reads it.
struct TagHeader {
  unsigned int version, revision;
  long tag_size;
  bool unsynchronised, extended, footer;
};

TagHeader tag_header_at(SourceFile& file, long at) {
  const TagLib::ID3v2::Header header(byte_vector(file.peek(at, 10)));
  return {header.majorVersion(), header.revisionNumber(), static_cast<long>(header.tagSize()),
          header.unsynchronisation(), header.extendedHeader(), header.footerPresent()};
}

// The tag's data as TagLib parses it: decoded when it is unsynchronised as a whole.
class TagData {
 public:
  TagData(SourceFile& file, long at, long in_file, bool whole_unsync)
      : file_(file), start_(at + 10), whole_unsync_(whole_unsync), decoded_(&file, at + 10, in_file) {
    size_ = whole_unsync ? decoded_.size() : in_file;
  }

  long size() const { return size_; }
  bool whole_unsync() const { return whole_unsync_; }

  // The data from `pos`, at most `length` bytes.
  std::string at(long pos, long length) {
    if (pos < 0 || pos >= size_) return {};
    length = std::min(length, size_ - pos);
    if (whole_unsync_) return decoded_.read(pos, length);
    return file_.bytes(start_ + pos, length);
  }

  // Hands `f` the data from `pos` on, `length` bytes, in pieces while it wants more:
  // the first of `first` bytes (what the caller expects to need, as a frame's own
  // bytes), the others of 64 KiB.
  template <class F>
  void each_piece(long pos, long length, long first, F&& f) {
    if (pos < 0 || pos >= size_) return;
    length = std::min(length, size_ - pos);
    std::optional<Unsynced> reader;  // a copy, where the walk's own would have to move on
    std::string piece;
    for (long done = 0, n = std::clamp(first, 1L, 65536L); done < length; n = 65536) {
      n = std::min(n, length - done);
      std::string_view bytes;
      if (!whole_unsync_) {
        piece = file_.bytes(start_ + pos + done, n);
        bytes = piece;
      } else if (const auto held = decoded_.held(pos + done, n); !reader && held) {
        bytes = *held;
      } else {
        if (!reader) reader.emplace(decoded_);
        piece = reader->read(pos + done, n);
        bytes = piece;
      }
      if (bytes.empty() || !f(bytes)) return;
      done += static_cast<long>(bytes.size());
    }
  }

  // `length` bytes from `pos` as a piece of a view: a range of the file, or the
  // decoded bytes.
  Segment piece(long pos, long length) {
    if (!whole_unsync_) return {0, length, start_ + pos, {}};
    std::string bytes = decoded_.read(pos, length);
    return {0, static_cast<long>(bytes.size()), -1, std::move(bytes)};
  }
  // Where a piece's range of the file starts in the data.
  long position_of(long file_offset) const { return file_offset - start_; }

 private:
  SourceFile& file_;
  long start_;
  bool whole_unsync_;
  Unsynced decoded_;
  long size_ = 0;
};

// The walk over one tag. Of the frames, only the ones the program reads are kept, and
// each is written again with the data TagLib would have handed it: decoded from
// unsynchronisation, inflated (judged here first), its data-length indicator applied.
// So TagLib never meets a chapter, a comment, a lyrics frame or a compressed stream,
// and what it makes of the frames kept is counted against the file's budget before it
// is read.
class Id3v2Walk {
 public:
  Id3v2Walk(SourceFile& file, TagBudget& budget, long at, bool pictures)
      : file_(file),
        budget_(budget),
        pictures_(pictures),
        end_(id3v2_end(file, at)),
        header_(tag_header_at(file, at)),
        data_(file, at, std::max<long>(0, std::min(header_.tag_size, file.size() - at - 10)),
              header_.unsynchronised && header_.version <= 3),
        header_size_(header_.version < 3 ? 6 : 10),
        id_size_(header_.version < 3 ? 3 : 4) {}

  std::optional<Id3Copy> run();

 private:
  struct Frame {
    FrameHeaderFields::Fields fields;
    std::string id;  // as TagLib names it
    long next = 0;   // where the frame after it starts, in the data
  };
  enum class Read { Frame, Padding, Unreadable };
  enum class Outcome { Keep, Skip, TooLarge };

  Read read_frame(long position, Frame& frame);
  Outcome frame_body(long position, const Frame& frame, Segment& body);
  // Counts what reading a text frame's data makes against the tag's values and the budget.
  Outcome count_text(const Segment& body);
  Outcome count_text_at(long position, long length);
  Outcome counted_text(const TextValueCount& count, long length);
  bool keep(const Frame& frame, Segment body);

  SourceFile& file_;
  TagBudget& budget_;
  bool pictures_;
  long end_;  // where TagLib takes the tag to end, found first
  TagHeader header_;
  TagData data_;
  long header_size_;
  int id_size_;
  InflateJudge judge_;  // one for the walk: its zlib state is made once
  long kept_bytes_ = 0;
  long text_values_seen_ = 0;
  std::vector<Segment> frames_kept_;
};

std::optional<Id3Copy> Id3v2Walk::run() {
  long position = 0;
  long limit = data_.size();
  if (header_.tag_size != 0 && header_.extended) {
    TagLib::ID3v2::ExtendedHeader extended;
    extended.setData(byte_vector(data_.at(0, 4)));
    if (extended.size() <= static_cast<unsigned int>(data_.size())) {
      position = extended.size();
      limit -= extended.size();
    }
  }
  if (header_.footer && limit >= 10) limit -= 10;

  long frames = 0;
  // TagLib joins a 2.3 tag's date frames only when its walk ends at the padding or the
  // tag's end, not at a frame it cannot read: the copy ends the same way.
  bool ended_at_bad_frame = false;
  // TagLib's loop bound is unsigned: below a header's size it wraps, and the walk goes
  // on to the data's end.
  while (header_.tag_size != 0 && (limit < header_size_ || position < limit - header_size_)) {
    if (position >= data_.size()) break;
    Frame frame;
    const Read read = read_frame(position, frame);
    if (read == Read::Padding) break;
    if (read == Read::Unreadable) {
      ended_at_bad_frame = true;
      break;
    }
    if (++frames > MAX_TAG_PARTS) return std::nullopt;
    if (is_read_frame(frame.id, header_.version, pictures_)) {
      Segment body;
      const Outcome outcome = frame_body(position, frame, body);
      if (outcome == Outcome::TooLarge) return std::nullopt;
      if (outcome == Outcome::Keep && !keep(frame, std::move(body))) return std::nullopt;
    }
    position = frame.next;
  }

  if (ended_at_bad_frame) {
    std::string bad = id3v2_unreadable_frame(header_size_);
    kept_bytes_ += static_cast<long>(bad.size());
    frames_kept_.push_back({0, static_cast<long>(bad.size()), -1, std::move(bad)});
  }
  Id3Copy copy;
  copy.end = end_;
  copy.pieces.push_back({0, 10, -1, id3v2_tag_header(header_.version, header_.revision, kept_bytes_)});
  copy.size = 10 + kept_bytes_;
  for (auto& piece : frames_kept_) copy.pieces.push_back(std::move(piece));
  return copy;
}

// Reads the frame header at `position` as TagLib does: the same frame boundaries (a
// 2.4 frame's size is read as a plain integer where TagLib's look at the bytes after
// it says so) and the same ids, and where TagLib ends the tag.
Id3v2Walk::Read Id3v2Walk::read_frame(long position, Frame& frame) {
  const std::string bytes = data_.at(position, header_size_);
  if (bytes[0] == 0) return Read::Padding;
  if (static_cast<long>(bytes.size()) < header_size_) return Read::Unreadable;
  frame.fields = FrameHeaderFields::of(std::string_view(bytes).substr(0, static_cast<std::size_t>(header_size_)), header_.version);
  const long rest = data_.size() - position;
  if (header_.version > 3 && frame.fields.size > 127) {
    // A writer's 2.3-style plain size in a 2.4 tag: TagLib takes it when the bytes
    // after the frame at the syncsafe size are no frame id and those at the plain
    // size are (its offsets are unsigned 32-bit numbers).
    const auto after = [&](std::uint32_t size) {
      const std::uint32_t offset = size + 10u;
      return offset < static_cast<std::uint64_t>(rest) ? data_.at(position + offset, 4) : std::string();
    };
    if (!is_frame_id(after(frame.fields.size))) {
      const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
      const std::uint32_t plain = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
      if (is_frame_id(after(plain))) frame.fields.size = plain;
    }
  }
  const long size = frame.fields.size;
  if (size <= (frame.fields.data_length ? 4 : 0) || size > rest) return Read::Unreadable;
  frame.id = taglib_frame_id(frame.fields.id.substr(0, static_cast<std::size_t>(id_size_)), header_.version);
  if (!std::all_of(frame.id.begin(), frame.id.end(), is_frame_id_char)) return Read::Unreadable;
  frame.next = position + header_size_ + size;
  return Read::Frame;
}

// The data TagLib hands a frame the program reads (Frame::fieldData): from the frame's
// start to the tag's end, or, for a 2.4 frame TagLib decodes, the frame alone,
// decoded; inflated when compressed; cut to its data-length indicator.
Id3v2Walk::Outcome Id3v2Walk::frame_body(long position, const Frame& frame, Segment& body) {
  const auto& f = frame.fields;
  const long rest = data_.size() - position;
  const long size = f.size;
  std::string unsynced;  // a decoded frame's data, after its header
  const bool frame_decoded = header_.version > 3 && (header_.unsynchronised || f.unsynchronised);
  if (frame_decoded) {
    const long raw = std::clamp<long>(rest - header_size_, 0, size);
    if (!budget_.hold(raw)) return Outcome::TooLarge;
    unsynced = decode_unsynchronised(data_.at(position + header_size_, raw));
  }
  const long given = frame_decoded ? header_size_ + static_cast<long>(unsynced.size()) : rest;
  // Bytes of what the frame is given, from `from`, at most `length`, as a piece.
  const auto given_piece = [&](long from, long length) -> Segment {
    length = std::clamp<long>(given - from, 0, length);
    if (length == 0) return {};
    if (frame_decoded) {
      return {0, length, -1, unsynced.substr(static_cast<std::size_t>(from - header_size_), static_cast<std::size_t>(length))};
    }
    return data_.piece(position + from, length);
  };
  long offset = header_size_;
  long length = size;
  if (f.compressed || f.data_length) {
    const Segment n = given_piece(header_size_, 4);
    length = static_cast<long>(length_indicator(n.file_offset < 0 ? n.bytes : file_.bytes(n.file_offset, n.length)));
    offset += 4;
  }
  const bool picture = frame.id == "APIC" || frame.id == "PIC";
  const long cap = picture ? static_cast<long>(shell::kMaxPictureBytes) : MAX_INFLATED_FRAME;
  if (f.compressed && !f.encrypted) {
    // TagLib inflates what follows, to the stream's end, whatever the frame's size.
    if (given > offset) {
      InflateJudge& judge = judge_.start(cap);
      if (frame_decoded) {
        judge.feed(std::string_view(unsynced).substr(static_cast<std::size_t>(offset - header_size_)));
      } else {
        // Most streams end within their frame: its bytes are the first piece.
        data_.each_piece(position + offset, given - offset, header_size_ + size - offset,
                         [&](std::string_view piece) { return judge.feed(piece); });
      }
      // Whatever was inflated to reach a judgement is counted, kept or not.
      if (!budget_.hold(judge.inflated())) return Outcome::TooLarge;
      if (judge.over_cap()) return Outcome::Skip;  // left out, the frames after it kept
      std::string out = judge.take_output();
      body = {0, static_cast<long>(out.size()), -1, std::move(out)};
    }
  } else if (data_.whole_unsync()) {
    // Kept, the frame's bytes are decoded into memory: judged before they are, and held.
    const long kept = std::clamp<long>(given - offset, 0, length);
    if (picture && kept > static_cast<long>(shell::kMaxPictureBytes)) return Outcome::Skip;
    if (frame.id[0] == 'T') {
      if (const Outcome counted = count_text_at(position + offset, kept); counted != Outcome::Keep) return counted;
    }
    if (!budget_.hold(kept)) return Outcome::TooLarge;
    if (kept > 0) body = data_.piece(position + offset, kept);
    return Outcome::Keep;
  } else {
    body = given_piece(offset, length);
  }
  if (picture && body.length > static_cast<long>(shell::kMaxPictureBytes)) return Outcome::Skip;
  if (frame.id[0] == 'T') return count_text(body);
  return Outcome::Keep;
}

Id3v2Walk::Outcome Id3v2Walk::count_text(const Segment& body) {
  if (body.file_offset >= 0) return count_text_at(data_.position_of(body.file_offset), body.length);
  TextValueCount count;
  count.feed(body.bytes);
  return counted_text(count, body.length);
}

Id3v2Walk::Outcome Id3v2Walk::count_text_at(long position, long length) {
  TextValueCount count;
  data_.each_piece(position, length, length, [&](std::string_view piece) {
    count.feed(piece);
    return text_values_seen_ + count.values() <= MAX_TAG_VALUES;
  });
  return counted_text(count, length);
}

Id3v2Walk::Outcome Id3v2Walk::counted_text(const TextValueCount& count, long length) {
  // Past the tag's share of values: left out, the frames after it kept.
  if (text_values_seen_ + count.values() > MAX_TAG_VALUES) return Outcome::Skip;
  text_values_seen_ += count.values();
  const long factor = count.wide() ? WIDE_TEXT_FACTOR : NARROW_TEXT_FACTOR;
  if (!budget_.hold(factor * length + BYTES_PER_VALUE * count.values())) return Outcome::TooLarge;
  return Outcome::Keep;
}

// Writes the frame again as a plain frame holding `body`. A frame given nothing keeps
// one byte, which TagLib reads as nothing too: a frame of no size would end the tag.
bool Id3v2Walk::keep(const Frame& frame, Segment body) {
  if (body.length == 0) body = {0, 1, -1, std::string(1, '\0')};
  std::string header = id3v2_frame_header(std::string_view(frame.fields.id).substr(0, static_cast<std::size_t>(id_size_)),
                                          static_cast<std::uint32_t>(body.length), header_.version, frame.fields.encrypted);
  kept_bytes_ += static_cast<long>(header.size()) + body.length;
  if (kept_bytes_ >= (1L << 28) || kept_bytes_ > static_cast<long>(kTagBytesPerFile)) return false;
  frames_kept_.push_back({0, static_cast<long>(header.size()), -1, std::move(header)});
  frames_kept_.push_back(std::move(body));
  return true;
}

}  // namespace

long id3v2_end(SourceFile& file, long at) {
  long end = at;
  for (bool first = true;; first = false) {
    const std::string_view head = file.peek(end, 10);
    if (!first && (head.size() < 10 || !head.starts_with("ID3"))) return end;
    const TagLib::ID3v2::Header header(byte_vector(head));
    end += header.completeTagSize();
    if (end >= file.size()) return end;
  }
}

std::optional<Id3Copy> copy_id3v2(SourceFile& file, TagBudget& budget, long at, bool pictures) {
  return Id3v2Walk(file, budget, at, pictures).run();
}

}  // namespace sonavel::track::tags
