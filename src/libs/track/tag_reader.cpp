#include "libs/track/tag_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <zlib.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2extendedheader.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "shell/asset_scope.hpp"
#include "shell/opened_file.hpp"

namespace sonavel::track {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;
// Read budgets per file. The reader hunts for frames, pages and tag headers in small
// reads (and looks at each byte of them: some 40 ms per MiB for MPEG frames): a
// damaged file that sends it through gigabytes of junk ends after this many bytes of
// them. Real files need far less: block headers, page headers, a few KiB before the
// first frame.
constexpr long SEARCH_BUDGET = 8L * 1024 * 1024;
// The walk over an AAC stream's frame headers (7 bytes a frame) has its own too: some
// 60 hours of audio.
constexpr long FRAME_WALK_BUDGET = 64L * 1024 * 1024;
// Real tags hold a few hundred frames or blocks; a file with more than this many is
// too large to read, whatever their bytes.
constexpr long MAX_TAG_PARTS = 100'000;
// A FLAC stream of more metadata blocks kept than this is read as it stands, within
// its budget.
constexpr std::size_t MAX_VIEW_SEGMENTS = 4096;
// What an ID3v2 frame flagged compressed may inflate to, pictures aside: real text,
// comments and lyrics are far smaller.
constexpr long MAX_INFLATED_FRAME = 1L << 20;
// TagLib makes a string and a list entry (some 170 bytes) of every value a text frame
// or a comment holds, however short. Real tags hold a few dozen values, a few hundred
// at most; a tag's text frames holding more than this many in all, or a comment of
// more fields, is cut at this many.
constexpr long MAX_TAG_VALUES = 10'000;

std::string too_large_text() {
  return fmt::format("The file's tags need more than {} MiB to read", kTagBytesPerFile >> 20);
}

// The pool of kTagBytesInFlight that readers of large tags share.
class TagBytePool {
 public:
  void acquire(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ + n <= kTagBytesInFlight; });
    used_ += n;
    peak_ = std::max(peak_, used_);
  }
  void release(std::uint64_t n) {
    {
      std::lock_guard lock(mutex_);
      used_ -= n;
    }
    freed_.notify_all();
  }
  std::uint64_t peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  void reset_peak() {
    std::lock_guard lock(mutex_);
    peak_ = used_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

TagBytePool& tag_byte_pool() {
  static TagBytePool pool;
  return pool;
}

// How a walk over a file's tag structure ended.
enum class Walk {
  AsItStands,  // nothing to step over (or no tag to read): TagLib reads the file
  View,        // TagLib reads a view of the file without the parts stepped over
  TooLarge,    // the parts that would be read (or inflated) exceed the file's budget
};

// Inflates a compressed ID3v2 frame's data as TagLib does (one zlib stream, to its end
// or to the end of what it is fed; a broken stream gives nothing), fed in pieces and
// keeping at most `cap` bytes: past that the frame is not kept.
class InflateJudge {
 public:
  explicit InflateJudge(long cap) : cap_(cap) { failed_ = inflateInit(&z_) != Z_OK; }
  ~InflateJudge() { inflateEnd(&z_); }
  InflateJudge(const InflateJudge&) = delete;
  InflateJudge& operator=(const InflateJudge&) = delete;

  // False once the judgement is made (the stream ended, broke or went over the cap).
  bool feed(std::string_view piece) {
    if (done()) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    while (!done()) {
      z_.next_out = reinterpret_cast<Bytef*>(scratch_);
      z_.avail_out = sizeof scratch_;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const auto made = sizeof scratch_ - z_.avail_out;
      inflated_ += static_cast<long>(made);
      if (inflated_ <= cap_) out_.append(scratch_, made);
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) failed_ = true;
      if (z_.avail_out != 0 && z_.avail_in == 0) break;  // wants more input
      if (made == 0 && rc != Z_STREAM_END) break;        // no progress
    }
    return !done();
  }
  // The bytes inflated to reach the judgement.
  long inflated() const { return inflated_; }
  bool over_cap() const { return inflated_ > cap_; }
  // What TagLib gives the frame: what was inflated, or nothing when the stream broke.
  std::string take_output() { return failed_ ? std::string() : std::move(out_); }

 private:
  bool done() const { return failed_ || ended_ || inflated_ > cap_; }

  z_stream z_{};
  long cap_;
  bool failed_ = false;
  bool ended_ = false;
  long inflated_ = 0;
  std::string out_;
  char scratch_[16384];
};

// A read-only TagLib stream over a file descriptor with one 8 KiB read buffer.
// Writes are refused; read errors end the data like the end of the file does.
//
// The stream may show TagLib a view of the file in place of the file: pieces of it
// and a few bytes made here (a tag header with a new size), so that the parts a read
// does not need (pictures, padding) are never read. Reads of a buffer's size or more
// are the declared blocks of the file; what they hold is bounded per file and, past
// kTagBytesUnpooled, drawn from the pool all readers share.
class BufferedFileStream final : public TagLib::IOStream {
 public:
  static Result<std::unique_ptr<BufferedFileStream>> open(const std::filesystem::path& path) {
    // Never waits on a FIFO named like an audio file, and judges the node it opened.
    auto opened = shell::OpenedFile::open(path, shell::LastLink::Follow);
    if (!opened) {
      const int err = opened.error().error;
      return std::unexpected(AppError::tag_reader(err == 0 ? std::string("Not a regular file") : os_text(err)));
    }
    const long size = static_cast<long>(opened->size());
    return std::unique_ptr<BufferedFileStream>(new BufferedFileStream(opened->release(), size, path));
  }

  ~BufferedFileStream() override {
    if (pooled_ > 0) tag_byte_pool().release(pooled_);
    ::close(fd_);
  }

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (pos_ >= size_ || length == 0) return {};
    if (frame_walk_ || length < READ_BUFFER_SIZE) {
      // The search and the frame walk: small reads, through the buffer.
      long& budget = frame_walk_ ? frame_budget_ : search_budget_;
      if (budget <= 0) return {};
      length = static_cast<unsigned long>(std::min<long>({static_cast<long>(length), size_ - pos_, budget}));
      budget -= static_cast<long>(length);
    } else {
      length = static_cast<unsigned long>(std::min<long>(static_cast<long>(length), size_ - pos_));
      if (!hold(static_cast<long>(length))) return {};
    }
    TagLib::ByteVector out;
    if (length >= READ_BUFFER_SIZE) {
      out.resize(static_cast<unsigned int>(length));
      const long got = read_view(pos_, out.data(), length);
      out.resize(static_cast<unsigned int>(got));
      pos_ += got;
      return out;
    }
    if (pos_ < buf_start_ || pos_ + static_cast<long>(length) > buf_start_ + buf_len_) {
      buf_start_ = pos_;
      buf_len_ = read_view(pos_, buf_, READ_BUFFER_SIZE);
    }
    const long offset = pos_ - buf_start_;
    const long avail = std::max<long>(0, std::min<long>(static_cast<long>(length), buf_len_ - offset));
    out = TagLib::ByteVector(buf_ + offset, static_cast<unsigned int>(avail));
    pos_ += avail;
    return out;
  }

  // While on, reads are frame headers of the ADTS walk (`adts_duration`).
  void set_frame_walk(bool on) { frame_walk_ = on; }

  // True once a block was refused because the file's tags need more than their budget.
  bool too_large() const { return too_large_; }

  // Each shows TagLib a view of the file of its type that holds only what the
  // program reads of its tags, judged before TagLib reads it.
  Walk view_mpeg(bool pictures, bool adts);
  Walk view_wav(bool pictures);
  Walk view_flac(bool pictures);

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }

  void seek(long offset, Position p) override {
    long base = 0;
    if (p == Current) base = pos_;
    if (p == End) base = size_;
    pos_ = std::max<long>(0, base + offset);
  }
  void clear() override {}
  long tell() const override { return pos_; }
  long length() override { return size_; }
  void truncate(long) override {}

 private:
  // A piece of the view: `length` bytes of the file from `file_offset`, or `bytes`.
  struct Segment {
    long start = 0;  // in the view
    long length = 0;
    long file_offset = -1;
    std::string bytes;
  };

  BufferedFileStream(int fd, long size, const std::filesystem::path& path)
      : fd_(fd), file_size_(size), size_(size), name_(path.native()) {}

  static std::string os_text(int err) { return AppError::io_errno(err).display(); }

  // Counts a declared block of `length` bytes against the file's budget before it is
  // read; false (and the file too large) when it does not fit.
  bool hold(long length) {
    if (too_large_) return false;
    held_ += length;
    if (held_ > static_cast<long>(kTagBytesPerFile)) {
      too_large_ = true;
      return false;
    }
    if (held_ > static_cast<long>(kTagBytesUnpooled) && pooled_ == 0) {
      // Taken once, whole, while holding nothing of the pool: no two readers can
      // wait on each other.
      pooled_ = kTagBytesPerFile - kTagBytesUnpooled;
      tag_byte_pool().acquire(pooled_);
    }
    return true;
  }

  // Reads up to `length` bytes of the file at `offset`; stops early at end of file or
  // on error.
  long read_at(long offset, char* dest, unsigned long length) {
    // Not past the end the file had when opened: a read there finds nothing, and costs
    // a call.
    if (offset < 0 || offset >= file_size_) return 0;
    length = std::min<unsigned long>(length, static_cast<unsigned long>(file_size_ - offset));
    long done = 0;
    while (done < static_cast<long>(length)) {
      const ssize_t n = ::pread(fd_, dest + done, length - done, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    return done;
  }

  // The same in the view TagLib sees.
  long read_view(long offset, char* dest, unsigned long length) {
    if (segments_.empty()) return read_at(offset, dest, length);
    auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](long value, const Segment& s) { return value < s.start; });
    if (it == segments_.begin()) return 0;
    --it;
    long done = 0;
    for (; it != segments_.end() && done < static_cast<long>(length); ++it) {
      const long from = offset + done - it->start;
      if (from < 0 || from >= it->length) break;
      const long n = std::min<long>(it->length - from, static_cast<long>(length) - done);
      if (it->file_offset < 0) {
        std::memcpy(dest + done, it->bytes.data() + from, static_cast<std::size_t>(n));
        done += n;
      } else {
        const long got = read_at(it->file_offset + from, dest + done, static_cast<unsigned long>(n));
        done += got;
        if (got < n) break;
      }
    }
    return done;
  }

  // A tag's data unsynchronised as a whole (before 2.4), read decoded as TagLib decodes
  // it (ID3v2::SynchData::decode: a zero after 0xFF is dropped) without holding it
  // whole: the reader decodes the file block by block as it moves forward, and starts
  // again from the beginning when asked for bytes behind it.
  struct Unsynced {
    Unsynced(BufferedFileStream* s, long from, long n) : stream(s), start(from), length(n) {}
    BufferedFileStream* stream;
    long start, length;  // of the encoded bytes, in the file
    long raw = 0;        // encoded bytes decoded so far
    long pos = 0;        // where `block` lies in the decoded data
    std::string block;
    bool after_ff = false;

    // Decodes `piece` onto `out`, or only counts what it decodes to when `out` is null.
    long decode(std::string_view piece, std::string* out) {
      long kept = 0;
      std::size_t i = after_ff && !piece.empty() && piece[0] == '\0' ? 1 : 0;
      after_ff = false;
      while (i < piece.size()) {
        const auto* ff = static_cast<const char*>(std::memchr(piece.data() + i, 0xFF, piece.size() - i));
        const std::size_t stop = ff != nullptr ? static_cast<std::size_t>(ff - piece.data()) + 1 : piece.size();
        if (out != nullptr) out->append(piece.data() + i, stop - i);
        kept += static_cast<long>(stop - i);
        i = stop;
        if (ff == nullptr) break;
        if (i == piece.size()) after_ff = true;
        else if (piece[i] == '\0') ++i;  // dropped
      }
      return kept;
    }
    // Decodes the next block of the file into `block` (or only counts it); false at the end.
    bool next_block(bool count_only = false) {
      pos += static_cast<long>(block.size());
      block.clear();
      if (raw >= length) return false;
      char piece[65536];
      const long n = stream->read_at(start + raw, piece, static_cast<unsigned long>(std::min<long>(length - raw, sizeof piece)));
      if (n <= 0) {
        raw = length;
        return false;
      }
      raw += n;
      const long kept = decode(std::string_view(piece, static_cast<std::size_t>(n)), count_only ? nullptr : &block);
      if (count_only) pos += kept;
      return true;
    }
    // The decoded bytes from `from`, at most `n`.
    std::string read(long from, long n) {
      if (from < pos) {
        raw = pos = 0;
        block.clear();
        after_ff = false;
      }
      std::string out;
      while (n > 0) {
        const long end = pos + static_cast<long>(block.size());
        if (from >= end) {
          if (!next_block()) break;
          continue;
        }
        const long take = std::min(n, end - from);
        out.append(block, static_cast<std::size_t>(from - pos), static_cast<std::size_t>(take));
        from += take;
        n -= take;
      }
      return out;
    }
    // The decoded data's size (a pass over it all; the reader is left at its start).
    long size() {
      raw = pos = 0;
      block.clear();
      after_ff = false;
      while (next_block(true)) {
      }
      const long total = pos;
      raw = pos = 0;
      after_ff = false;
      return total;
    }
  };

  // `length` bytes of the file from `offset` (fewer at its end): small ones through the
  // walk's window, large ones read as they are.
  std::string file_bytes(long offset, long length) {
    if (length <= static_cast<long>(READ_BUFFER_SIZE / 2)) return std::string(peek(offset, length));
    std::string out(static_cast<std::size_t>(length), '\0');
    out.resize(static_cast<std::size_t>(read_at(offset, out.data(), static_cast<unsigned long>(length))));
    return out;
  }

  // Bytes of the file for a walk, through a window of its own (not TagLib's budgets).
  std::string_view peek(long offset, long length) {
    if (offset < 0) return {};
    if (offset < walk_start_ || std::min(offset + length, file_size_) > walk_start_ + walk_len_) {
      // Near the file's end the window reaches it, so that the looks there share it.
      walk_start_ = std::max(0L, std::min(offset, file_size_ - static_cast<long>(READ_BUFFER_SIZE)));
      walk_len_ = read_at(walk_start_, walk_buf_, READ_BUFFER_SIZE);
    }
    const long from = offset - walk_start_;
    return {walk_buf_ + from, static_cast<std::size_t>(std::clamp<long>(walk_len_ - from, 0, length))};
  }

  void add_file_range(long offset, long length) {
    if (length <= 0) return;
    if (!segments_.empty()) {
      auto& last = segments_.back();
      if (last.file_offset >= 0 && last.file_offset + last.length == offset) {
        last.length += length;
        return;
      }
    }
    // A small piece (a header, a text frame) is copied: TagLib reads the view in small
    // reads, and one read of the file for each such piece would cost more than it.
    if (length <= static_cast<long>(READ_BUFFER_SIZE / 2)) {
      add_bytes(std::string(peek(offset, length)));
      return;
    }
    const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
    segments_.push_back({start, length, offset, {}});
  }
  void add_bytes(std::string bytes) {
    if (!segments_.empty() && segments_.back().file_offset < 0 && segments_.back().length > 0) {
      segments_.back().bytes += bytes;
      segments_.back().length += static_cast<long>(bytes.size());
      return;
    }
    const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
    const long length = static_cast<long>(bytes.size());
    segments_.push_back({start, length, -1, std::move(bytes)});
  }
  // Makes the segments the view.
  Walk use_view() {
    if (segments_.empty()) segments_.push_back({0, 0, -1, {}});  // an empty view, not the file
    size_ = segments_.back().start + segments_.back().length;
    return Walk::View;
  }

  struct Id3Copy;
  long id3v2_end(long at);
  std::optional<Id3Copy> copy_id3v2(long at, bool pictures);
  void add_pieces(std::vector<Segment>& pieces);
  std::optional<long> end_before_trailing_tags(long start, long end, bool whole_ape);
  Walk view_flac_blocks(long base, bool pictures);

  int fd_;
  long file_size_;
  long size_;  // of the view
  std::string name_;
  std::vector<Segment> segments_;  // empty: the view is the file
  long pos_ = 0;
  char buf_[READ_BUFFER_SIZE];
  long buf_start_ = 0;
  long buf_len_ = 0;
  char walk_buf_[READ_BUFFER_SIZE];
  long walk_start_ = 0;
  long walk_len_ = 0;
  long search_budget_ = SEARCH_BUDGET;
  long frame_budget_ = FRAME_WALK_BUDGET;
  long held_ = 0;
  std::uint64_t pooled_ = 0;
  bool too_large_ = false;
  bool frame_walk_ = false;
};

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
  static const char* texts[] = {"TIT2", "TALB", "TPE1", "TPE2", "TCON", "TDRC", "TYER", "TRCK", "TPOS", "TCMP"};
  if (std::any_of(std::begin(texts), std::end(texts), [&](const char* t) { return id == t; })) return true;
  // TagLib joins a 2.3 tag's TDAT and TIME to its one TDRC (the recording date).
  if (version == 3 && (id == "TDAT" || id == "TIME")) return true;
  return pictures && (id == "APIC" || id == "PIC");
}

// TagLib's own reading of a frame header's ten (2.2: six) bytes.
struct FrameHeaderFields : TagLib::ID3v2::Frame {
  struct Fields {
    std::string id;  // as written
    std::uint32_t size;
    bool data_length, compressed, encrypted, unsynchronised;
  };
  static Fields of(const TagLib::ByteVector& bytes, unsigned int version) {
    const Header header(bytes, version);
    return {std::string(header.frameID().data(), header.frameID().size()), header.frameSize(),
            header.dataLengthIndicator(), header.compression(), header.encryption(), header.unsynchronisation()};
  }
};

// The values TagLib splits a text frame's body into (its delimiters, plus one).
class TextValueCount {
 public:
  void feed(std::string_view piece) {
    for (const char c : piece) {
      if (index_ == 0) {
        wide_ = c != 0 && c != 3;  // Latin-1 and UTF-8 have one-byte delimiters
      } else if (!wide_) {
        values_ += c == '\0';
      } else {
        if (index_ % 2 == 0 && c == '\0' && zero_before_) ++values_;
        zero_before_ = c == '\0';
      }
      ++index_;
    }
  }
  long values() const { return values_; }

 private:
  long index_ = 0;
  long values_ = 1;
  bool wide_ = false;
  bool zero_before_ = false;
};

// An ID3v2 tag as TagLib is shown it: the frames the program reads, each written again
// as a plain frame holding exactly the data TagLib would have given it.
struct BufferedFileStream::Id3Copy {
  std::vector<Segment> pieces;
  long size = 0;  // of the pieces together
  long end = 0;   // in the file: where TagLib takes the tag, and any duplicates after it, to end
};

// Where TagLib takes an ID3v2 tag at `at` to end: its header's complete size, and the
// complete sizes of the tags that directly follow it (duplicates, which TagLib counts
// as part of the first).
long BufferedFileStream::id3v2_end(long at) {
  long end = at;
  for (bool first = true;; first = false) {
    const std::string head(peek(end, 10));
    if (!first && (head.size() < 10 || !head.starts_with("ID3"))) return end;
    const TagLib::ID3v2::Header header(TagLib::ByteVector(head.data(), static_cast<unsigned int>(head.size())));
    end += header.completeTagSize();
    if (end >= file_size_) return end;
  }
}

// The walk follows TagLib's own reading of a tag (ID3v2::Tag::parse and
// FrameFactory::createFrame in TagLib 1.13) step by step: the same frame boundaries
// (a 2.4 frame's size is read as a plain integer where TagLib's look at the bytes
// after it says so), the same end of the walk, the same ids. Of the frames, only the
// ones the program reads are kept, and each is written again with the data TagLib
// would have handed it: decoded from unsynchronisation, inflated (judged here first),
// its data-length indicator applied. So TagLib never meets a chapter, a comment, a
// lyrics frame or a compressed stream, and what it makes of the frames kept is
// counted against the file's budget before it is read.
std::optional<BufferedFileStream::Id3Copy> BufferedFileStream::copy_id3v2(long at, bool pictures) {
  using TagLib::ByteVector;
  Id3Copy copy;
  copy.end = id3v2_end(at);
  const std::string head(peek(at, 10));
  const TagLib::ID3v2::Header header(ByteVector(head.data(), static_cast<unsigned int>(head.size())));
  const unsigned int version = header.majorVersion();
  const long tag_size = header.tagSize();
  const long data_in_file = std::max<long>(0, std::min(tag_size, file_size_ - at - 10));
  const bool whole_unsync = header.unsynchronisation() && version <= 3;
  Unsynced decoded(this, at + 10, data_in_file);
  const long data_size = whole_unsync ? decoded.size() : data_in_file;
  // The tag's data as TagLib parses it, from `pos`, at most `length` bytes.
  const auto data_at = [&](long pos, long length) -> std::string {
    if (pos < 0 || pos >= data_size) return {};
    length = std::min(length, data_size - pos);
    if (whole_unsync) return decoded.read(pos, length);
    return file_bytes(at + 10 + pos, length);
  };
  // Hands `f` the tag's data from `pos` on, `length` bytes, in pieces while it wants more.
  const auto each_piece = [&](long pos, long length, auto&& f) {
    if (pos < 0 || pos >= data_size) return;
    length = std::min(length, data_size - pos);
    if (whole_unsync) {
      Unsynced reader = decoded;
      for (long done = 0; done < length;) {
        const std::string piece = reader.read(pos + done, std::min<long>(length - done, 65536));
        if (piece.empty() || !f(std::string_view(piece))) return;
        done += static_cast<long>(piece.size());
      }
      return;
    }
    for (long done = 0; done < length;) {
      const std::string piece = file_bytes(at + 10 + pos + done, std::min<long>(length - done, 65536));
      if (piece.empty() || !f(std::string_view(piece))) return;
      done += static_cast<long>(piece.size());
    }
  };

  long position = 0;
  long limit = data_size;
  if (tag_size != 0 && header.extendedHeader()) {
    const std::string first = data_at(0, 4);
    TagLib::ID3v2::ExtendedHeader extended;
    extended.setData(ByteVector(first.data(), static_cast<unsigned int>(first.size())));
    if (extended.size() <= static_cast<unsigned int>(data_size)) {
      position = extended.size();
      limit -= extended.size();
    }
  }
  if (header.footerPresent() && limit >= 10) limit -= 10;
  const long header_size = version < 3 ? 6 : 10;
  const int id_size = version < 3 ? 3 : 4;

  long kept_bytes = 0;
  long text_values_seen = 0;
  long frames = 0;
  std::vector<Segment> frames_kept;
  // TagLib's loop bound is unsigned: below a header's size it wraps, and the walk goes
  // on to the data's end.
  // TagLib joins a 2.3 tag's date frames only when its walk ends at the padding or the
  // tag's end, not at a frame it cannot read: the copy ends the same way.
  bool ended_at_bad_frame = false;
  while (tag_size != 0 && (limit < header_size || position < limit - header_size)) {
    if (position >= data_size) break;
    const std::string bytes = data_at(position, header_size);
    if (bytes[0] == 0) break;  // padding
    ended_at_bad_frame = true;
    if (static_cast<long>(bytes.size()) < header_size) break;
    auto frame = FrameHeaderFields::of(ByteVector(bytes.data(), static_cast<unsigned int>(header_size)), version);
    const long rest = data_size - position;
    if (version > 3 && frame.size > 127) {
      // A writer's 2.3-style plain size in a 2.4 tag: TagLib takes it when the bytes
      // after the frame at the syncsafe size are no frame id and those at the plain
      // size are (its offsets are unsigned 32-bit numbers).
      const auto after = [&](std::uint32_t size) {
        const std::uint32_t offset = size + 10u;
        return offset < static_cast<std::uint64_t>(rest) ? data_at(position + offset, 4) : std::string();
      };
      if (!is_frame_id(after(frame.size))) {
        const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        const std::uint32_t plain = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
        if (is_frame_id(after(plain))) frame.size = plain;
      }
    }
    if (static_cast<long>(frame.size) <= (frame.data_length ? 4 : 0) || static_cast<long>(frame.size) > rest) break;
    const std::string id = taglib_frame_id(frame.id.substr(0, static_cast<std::size_t>(id_size)), version);
    if (!std::all_of(id.begin(), id.end(), is_frame_id_char)) break;  // TagLib ends the tag here
    ended_at_bad_frame = false;
    if (++frames > MAX_TAG_PARTS) return std::nullopt;
    const long size = frame.size;
    const long next = position + header_size + size;
    if (!is_read_frame(id, version, pictures)) {
      position = next;
      continue;
    }

    // The data TagLib hands the frame (Frame::fieldData): from the frame's start to the
    // tag's end, or, for a 2.4 frame TagLib decodes, the frame alone, decoded.
    std::string unsynced;  // that decoded frame's data, after its header
    const bool frame_decoded = version > 3 && (header.unsynchronisation() || frame.unsynchronised);
    if (frame_decoded) {
      const long raw = std::clamp<long>(rest - header_size, 0, size);
      if (!hold(raw)) return std::nullopt;
      const std::string encoded = data_at(position + header_size, raw);
      const auto d = TagLib::ID3v2::SynchData::decode(ByteVector(encoded.data(), static_cast<unsigned int>(encoded.size())));
      unsynced.assign(d.data(), d.size());
    }
    const long given = frame_decoded ? header_size + static_cast<long>(unsynced.size()) : rest;
    // Bytes of what the frame is given, from `from`, at most `length`, as a piece.
    const auto given_piece = [&](long from, long length) -> Segment {
      length = std::clamp<long>(given - from, 0, length);
      if (length == 0) return {};
      if (frame_decoded) {
        return {0, length, -1, unsynced.substr(static_cast<std::size_t>(from - header_size), static_cast<std::size_t>(length))};
      }
      if (whole_unsync) {
        std::string bytes = decoded.read(position + from, length);
        return {0, static_cast<long>(bytes.size()), -1, std::move(bytes)};
      }
      return {0, length, at + 10 + position + from, {}};
    };
    const auto piece_bytes = [&](const Segment& piece) {
      return piece.file_offset < 0 ? piece.bytes : file_bytes(piece.file_offset, piece.length);
    };
    long offset = header_size;
    long length = size;
    if (frame.compressed || frame.data_length) {
      const std::string n = piece_bytes(given_piece(header_size, 4));
      length = static_cast<long>(TagLib::ID3v2::SynchData::toUInt(ByteVector(n.data(), static_cast<unsigned int>(n.size()))));
      offset += 4;
    }
    const bool picture = id == "APIC" || id == "PIC";
    const long cap = picture ? static_cast<long>(shell::kMaxPictureBytes) : MAX_INFLATED_FRAME;
    Segment body;
    if (frame.compressed && !frame.encrypted) {
      // TagLib inflates what follows, to the stream's end, whatever the frame's size.
      if (given > offset) {
        InflateJudge judge(cap);
        if (frame_decoded) {
          judge.feed(std::string_view(unsynced).substr(static_cast<std::size_t>(offset - header_size)));
        } else {
          each_piece(position + offset, given - offset, [&](std::string_view piece) { return judge.feed(piece); });
        }
        // Whatever was inflated to reach a judgement is counted, kept or not.
        if (!hold(judge.inflated())) return std::nullopt;
        if (judge.over_cap()) {
          position = next;  // left out, the frames after it kept
          continue;
        }
        std::string out = judge.take_output();
        body = {0, static_cast<long>(out.size()), -1, std::move(out)};
      }
    } else {
      body = given_piece(offset, length);
    }
    if (picture && body.length > static_cast<long>(shell::kMaxPictureBytes)) {
      position = next;
      continue;
    }
    if (id[0] == 'T') {
      // What TagLib makes of a text frame: a wide string of each value, and a list
      // entry for each, however short (some 200 bytes).
      TextValueCount count;
      if (body.file_offset < 0) {
        count.feed(body.bytes);
      } else {
        each_piece(body.file_offset - at - 10, body.length, [&](std::string_view piece) {
          count.feed(piece);
          return text_values_seen + count.values() <= MAX_TAG_VALUES;
        });
      }
      if (text_values_seen + count.values() > MAX_TAG_VALUES) {
        position = next;  // past the tag's share of values: left out, the frames after it kept
        continue;
      }
      text_values_seen += count.values();
      if (!hold(5 * body.length + 200 * count.values())) return std::nullopt;
    }
    // Written again as a plain frame: no flags but encryption (TagLib keeps an
    // encrypted frame as it stands, unread), the data TagLib would have given it. A
    // frame given nothing keeps one byte, which TagLib reads as nothing too: a frame
    // of no size would end the tag.
    if (body.length == 0) body = {0, 1, -1, std::string(1, '\0')};
    const auto n = static_cast<std::uint32_t>(body.length);
    std::string out = frame.id.substr(0, static_cast<std::size_t>(id_size));
    if (version < 3) {
      out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
      if (version == 3) out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
      else out += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F), static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
      out += '\0';
      out += static_cast<char>(frame.encrypted ? (version == 3 ? 0x40 : 0x04) : 0);
    }
    kept_bytes += static_cast<long>(out.size()) + body.length;
    if (kept_bytes >= (1L << 28) || kept_bytes > static_cast<long>(kTagBytesPerFile)) return std::nullopt;
    frames_kept.push_back({0, static_cast<long>(out.size()), -1, std::move(out)});
    frames_kept.push_back(std::move(body));
    position = next;
  }

  if (ended_at_bad_frame) {
    // A frame TagLib cannot read (no size), within its walk's bound.
    std::string bad(static_cast<std::size_t>(header_size + 1), '\0');
    bad[0] = 'X';
    kept_bytes += static_cast<long>(bad.size());
    frames_kept.push_back({0, static_cast<long>(bad.size()), -1, std::move(bad)});
  }
  // The tag's header: its version as written (TagLib reads ids and sizes by it), no
  // flags, the size of the frames kept.
  std::string tag_header = {'I', 'D', '3', static_cast<char>(version), static_cast<char>(header.revisionNumber()), 0};
  tag_header.resize(10);
  for (int i = 0; i < 4; ++i) tag_header[6 + i] = static_cast<char>((kept_bytes >> (7 * (3 - i))) & 0x7F);
  copy.pieces.push_back({0, 10, -1, std::move(tag_header)});
  copy.size = 10 + kept_bytes;
  for (auto& piece : frames_kept) copy.pieces.push_back(std::move(piece));
  return copy;
}


// Appends pieces to the view, each after the last.
void BufferedFileStream::add_pieces(std::vector<Segment>& pieces) {
  for (auto& piece : pieces) {
    if (piece.file_offset >= 0) add_file_range(piece.file_offset, piece.length);
    else if (piece.length > 0) add_bytes(std::move(piece.bytes));
  }
}

// Where an MPEG or AAC stream's audio ends, the APE tags and ID3v1 tags at its end
// left out: TagLib reads them (an APE tag of a few KB can make it build gigabytes),
// and the program reads neither. They are taken off as TagLib finds them, again
// and again, so that none is left at the end of what TagLib is shown.
// TagLib takes an MPEG stream's audio to end where the APE tag's footer says the tag
// starts, and the view ends there too; the walk over an AAC stream's frames ends at
// the first bytes that are no frame, so there only the footer is left out.
std::optional<long> BufferedFileStream::end_before_trailing_tags(long start, long end, bool whole_ape) {
  for (int round = 0; round < 64; ++round) {
    if (end - start < 256) return end;  // the view ends in zeros: no tag there
    bool found = false;
    const std::string v1(peek(end - 131, 8));
    if (v1.size() == 8 && v1.compare(3, 3, "TAG") == 0 && v1 != "APETAGEX") {
      end -= 128;
      found = true;
    }
    const std::string footer(peek(end - 32, 32));
    if (footer.size() == 32 && footer.starts_with("APETAGEX")) {
      const auto u32 = [&](int i) {
        const auto b = [&](int k) { return static_cast<long>(static_cast<unsigned char>(footer[i + k])); };
        return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
      };
      const long complete = u32(12) + ((u32(20) & 0x80000000L) != 0 ? 32 : 0);
      const long tag_start = end - complete;
      end = whole_ape && tag_start >= start ? std::min(tag_start, end - 32) : end - 32;
      found = true;
    }
    if (!found) return end;
  }
  return std::nullopt;
}

// MP3 and AAC: the leading ID3v2 tag as the program reads it, then the audio without
// the tags at its end. Without a leading tag there is nothing to read.
Walk BufferedFileStream::view_mpeg(bool pictures, bool adts) {
  if (peek(0, 3) != std::string_view("ID3", 3)) return Walk::AsItStands;
  auto copy = copy_id3v2(0, pictures);
  if (!copy) return Walk::TooLarge;
  const long audio = std::min(copy->end, file_size_);
  const auto end = end_before_trailing_tags(audio, file_size_, !adts);
  if (!end) return Walk::TooLarge;
  add_pieces(copy->pieces);
  add_file_range(audio, *end - audio);
  // A short stream is followed by zeros, so that no tag TagLib looks for at the end
  // can be found in the bytes of the tag in front.
  if (*end - audio < 256) add_bytes(std::string(256, '\0'));
  return use_view();
}

// WAV: TagLib walks the RIFF chunks (RIFF::File::read in TagLib 1.13) and reads an
// ID3v2 tag from the first "ID3 " or "id3 " chunk, an INFO list from the first LIST
// chunk, and the audio's properties from the "fmt ", "fact" and "data" chunks. The
// view holds those chunks alone, in their order, the tag as the program reads it.
Walk BufferedFileStream::view_wav(bool pictures) {
  if (file_size_ < 12) return Walk::AsItStands;
  const auto valid_name = [](std::string_view name) {
    return name.size() == 4 &&
           std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127; });
  };
  const auto le32 = [](std::string_view b) {
    const auto u = [&](int i) { return static_cast<long>(static_cast<unsigned char>(b[i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
  };
  add_file_range(0, 12);
  bool seen_fmt = false, seen_data = false, seen_fact = false, seen_id3 = false;
  long chunks = 0;
  for (long offset = 12; offset + 8 <= file_size_;) {
    const std::string head(peek(offset, 8));
    const std::string name = head.substr(0, 4);
    if (!valid_name(name)) break;
    const long size = le32(std::string_view(head).substr(4));
    if (offset + 8 + size > file_size_) break;
    if (++chunks > MAX_TAG_PARTS) return Walk::TooLarge;
    const long data = offset + 8;
    offset = data + size;
    bool padded = false;
    if (offset & 1) {
      const std::string after(peek(offset, 5));
      if (!after.empty() && (after[0] == '\0' || valid_name(std::string_view(after).substr(1)))) {
        padded = true;
        ++offset;
      }
    }
    const auto chunk_header = [&](long n) { return name + std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)}; };
    bool* seen = name == "fmt " ? &seen_fmt : name == "data" ? &seen_data : name == "fact" ? &seen_fact : nullptr;
    if (seen != nullptr && !*seen) {
      *seen = true;
      add_bytes(chunk_header(size));
      add_file_range(data, size);
      if (padded) add_bytes(std::string(1, '\0'));
    } else if ((name == "ID3 " || name == "id3 ") && !seen_id3) {
      seen_id3 = true;
      auto copy = copy_id3v2(data, pictures);
      if (!copy) return Walk::TooLarge;
      add_bytes(chunk_header(copy->size));
      add_pieces(copy->pieces);
      if (copy->size & 1) add_bytes(std::string(1, '\0'));
    }
  }
  return use_view();
}

// TagLib (FLAC::File::scan in TagLib 1.13) reads every metadata block whole, padding
// and pictures included. The view leaves out padding and, unless asked for, picture
// blocks; the last block kept is marked the last. A stream TagLib would find fault
// with is left as it stands, for TagLib to judge.
// FLAC: TagLib reads an ID3v2 tag in front of the stream too, which the program never
// does: the view starts after it (and after any duplicates, as TagLib counts them).
Walk BufferedFileStream::view_flac(bool pictures) {
  const long base = peek(0, 3) == std::string_view("ID3", 3) ? std::min(id3v2_end(0), file_size_) : 0;
  const Walk walk = view_flac_blocks(base, pictures);
  if (walk != Walk::AsItStands || base == 0) return walk;
  segments_.clear();
  add_file_range(base, file_size_ - base);
  return use_view();
}

Walk BufferedFileStream::view_flac_blocks(long base, bool pictures) {
  constexpr int STREAMINFO = 0, PADDING = 1, SEEKTABLE = 3, VORBIS_COMMENT = 4, PICTURE = 6;
  if (peek(base, 4) != std::string_view("fLaC", 4)) return Walk::AsItStands;
  struct Block {
    long offset, length;  // the header's offset; the data's length
    int type;
    bool last;
    long count_at = -1;  // of a comment's field count cut to MAX_TAG_VALUES, in the file
  };
  std::vector<Block> kept;
  long kept_bytes = 0;
  bool skipped = false;
  long offset = base + 4;
  for (long blocks = 0;; ++blocks) {
    if (blocks > MAX_TAG_PARTS) return Walk::TooLarge;
    const auto h = peek(offset, 4);
    if (h.size() < 4) return Walk::AsItStands;
    const auto byte = [&](int i) { return static_cast<unsigned char>(h[i]); };
    const int type = byte(0) & 0x7F;
    const bool last = (byte(0) & 0x80) != 0;
    const long length = (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (blocks == 0 && type != STREAMINFO) return Walk::AsItStands;
    if (length == 0 && type != PADDING && type != SEEKTABLE) return Walk::AsItStands;
    if (offset + 4 + length > file_size_) return Walk::AsItStands;
    const bool skip = type == PADDING ||
                      (type == PICTURE && (!pictures || static_cast<std::uint64_t>(length) > shell::kMaxPictureBytes));
    if (skip) {
      skipped = true;
    } else {
      kept.push_back({offset, length, type, last});
      if (type == VORBIS_COMMENT && length >= 8) {
        // TagLib reads as many fields as the count after the vendor string says: a
        // comment of more is shown to it with the count cut, so its first fields are read.
        const auto u32 = [&](long at) -> std::optional<long> {
          const auto b = peek(at, 4);
          if (b.size() < 4) return std::nullopt;
          const auto u = [&](int i) { return static_cast<long>(static_cast<unsigned char>(b[i])); };
          return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
        };
        const auto vendor = u32(offset + 4);
        if (vendor && *vendor <= length - 8) {
          const long at = offset + 8 + *vendor;
          if (const auto count = u32(at); count && *count > MAX_TAG_VALUES) {
            kept.back().count_at = at;
            skipped = true;
          }
        }
      }
      kept_bytes += 4 + length;
      if (kept_bytes > static_cast<long>(kTagBytesPerFile)) return Walk::TooLarge;
    }
    offset += 4 + length;
    if (last) break;
  }
  if (!skipped) return Walk::AsItStands;
  if (kept.size() > MAX_VIEW_SEGMENTS) return Walk::AsItStands;
  add_file_range(base, 4);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& block = kept[i];
    if (i + 1 == kept.size() && !block.last) {
      const long n = block.length;
      add_bytes({static_cast<char>(0x80 | block.type), static_cast<char>((n >> 16) & 0xFF),
                 static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)});
    } else {
      add_file_range(block.offset, 4);
    }
    const long data = block.offset + 4;
    if (block.count_at < 0) {
      add_file_range(data, block.length);
    } else {
      add_file_range(data, block.count_at - data);
      std::string count(4, '\0');
      for (int b = 0; b < 4; ++b) count[b] = static_cast<char>((MAX_TAG_VALUES >> (8 * b)) & 0xFF);
      add_bytes(std::move(count));
      add_file_range(block.count_at + 4, data + block.length - block.count_at - 4);
    }
  }
  add_file_range(offset, file_size_ - offset);  // the audio
  return use_view();
}

std::string to_utf8(const TagLib::String& s) { return s.to8Bit(true); }

// A picture over the picture cap is no picture, whichever way the reader met it.
void add_picture(FileTags& tags, int type, const TagLib::String& mime, const TagLib::ByteVector& bytes) {
  if (bytes.size() > shell::kMaxPictureBytes) return;
  tags.pictures.push_back({type, to_utf8(mime), std::string(bytes.data(), bytes.size())});
}

void add_text(FileTags& tags, TagKey key, const TagLib::String& value) {
  tags.items.push_back({key, to_utf8(value)});
}

// "3/12" in one field: a number item and, when present, a total item.
void add_number_pair(FileTags& tags, TagKey number, TagKey total, const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    tags.items.push_back({number, text});
    return;
  }
  tags.items.push_back({number, text.substr(0, slash)});
  tags.items.push_back({total, text.substr(slash + 1)});
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void read_id3v2(TagLib::ID3v2::Tag& tag, FileTags& tags, bool pictures) {
  using TagLib::ID3v2::TextIdentificationFrame;
  for (auto* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (id == "APIC") {
      if (!pictures) continue;
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        add_picture(tags, static_cast<int>(pic->type()), pic->mimeType(), pic->picture());
      }
      continue;
    }
    std::optional<TagKey> key;
    if (id == "TIT2") key = TagKey::Title;
    else if (id == "TALB") key = TagKey::Album;
    else if (id == "TPE1") key = TagKey::Artist;
    else if (id == "TPE2") key = TagKey::AlbumArtist;
    else if (id == "TCON") key = TagKey::Genre;
    else if (id == "TDRC") key = TagKey::RecordingDate;
    else if (id == "TYER") key = TagKey::Year;
    else if (id == "TRCK") key = TagKey::TrackNumber;
    else if (id == "TPOS") key = TagKey::DiscNumber;
    else if (id == "TCMP") key = TagKey::Compilation;
    if (!key) continue;
    auto* text_frame = dynamic_cast<TextIdentificationFrame*>(frame);
    if (text_frame == nullptr) {
      // A frame TagLib could not decode (compressed, encrypted ...): not text.
      tags.items.push_back({*key, std::nullopt});
      continue;
    }
    for (const auto& field : text_frame->fieldList()) {
      std::string value = to_utf8(field);
      if (*key == TagKey::TrackNumber) {
        add_number_pair(tags, TagKey::TrackNumber, TagKey::TrackTotal, value);
      } else if (*key == TagKey::DiscNumber) {
        add_number_pair(tags, TagKey::DiscNumber, TagKey::DiscTotal, value);
      } else if (*key == TagKey::Genre && all_digits(value) && value.size() <= 3) {
        // ID3v1-style genre reference ("(17)" in ID3v2.3, "17" in ID3v2.4).
        const auto name = TagLib::ID3v1::genre(std::stoi(value));
        tags.items.push_back({*key, name.isEmpty() ? value : to_utf8(name)});
      } else {
        tags.items.push_back({*key, std::move(value)});
      }
    }
  }
}

void read_xiph(TagLib::Ogg::XiphComment& tag, FileTags& tags) {
  static const std::pair<const char*, TagKey> keys[] = {
      {"TITLE", TagKey::Title},
      {"ALBUM", TagKey::Album},
      {"ARTIST", TagKey::Artist},
      {"ALBUMARTIST", TagKey::AlbumArtist},
      {"GENRE", TagKey::Genre},
      {"DATE", TagKey::RecordingDate},
      {"YEAR", TagKey::Year},
      {"TRACKNUMBER", TagKey::TrackNumber},
      {"TRACKTOTAL", TagKey::TrackTotal},
      {"TOTALTRACKS", TagKey::TrackTotal},
      {"DISCNUMBER", TagKey::DiscNumber},
      {"DISCTOTAL", TagKey::DiscTotal},
      {"TOTALDISCS", TagKey::DiscTotal},
      {"COMPILATION", TagKey::Compilation},
  };
  const auto& fields = tag.fieldListMap();
  for (const auto& [name, key] : keys) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    for (const auto& value : it->second) add_text(tags, key, value);
  }
}

void add_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list, FileTags& tags) {
  for (const auto* pic : list) add_picture(tags, static_cast<int>(pic->type()), pic->mimeType(), pic->data());
}

void read_mp4(TagLib::MP4::Tag& tag, FileTags& tags, bool pictures) {
  static const std::pair<const char*, TagKey> text_keys[] = {
      {"\251nam", TagKey::Title},       {"\251alb", TagKey::Album}, {"\251ART", TagKey::Artist},
      {"aART", TagKey::AlbumArtist},    {"\251gen", TagKey::Genre}, {"\251day", TagKey::RecordingDate},
  };
  const auto& items = tag.itemMap();
  for (const auto& [name, key] : text_keys) {
    auto it = items.find(name);
    if (it == items.end()) continue;
    const auto values = it->second.toStringList();
    if (values.isEmpty()) tags.items.push_back({key, std::nullopt});
    for (const auto& value : values) add_text(tags, key, value);
  }
  for (const auto& [name, number, total] : {std::tuple{"trkn", TagKey::TrackNumber, TagKey::TrackTotal},
                                             std::tuple{"disk", TagKey::DiscNumber, TagKey::DiscTotal}}) {
    auto it = items.find(name);
    if (it == items.end()) continue;
    const auto pair = it->second.toIntPair();
    if (pair.first > 0) tags.items.push_back({number, std::to_string(pair.first)});
    if (pair.second > 0) tags.items.push_back({total, std::to_string(pair.second)});
  }
  if (auto it = items.find("cpil"); it != items.end()) {
    tags.items.push_back({TagKey::Compilation, it->second.toBool() ? "1" : "0"});
  }
  if (!pictures) return;
  if (auto it = items.find("covr"); it != items.end()) {
    for (const auto& art : it->second.toCoverArtList()) {
      TagLib::String mime;
      switch (art.format()) {
        case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
        case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
        case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
        case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
        default: break;
      }
      // MP4 covers carry no picture type; they stand for the front cover.
      add_picture(tags, 3, mime, art.data());
    }
  }
}

// Duration of a raw AAC stream: counts the ADTS frames from `offset` on.
std::optional<double> adts_duration(BufferedFileStream& stream, long offset) {
  stream.set_frame_walk(true);
  struct End {
    BufferedFileStream& stream;
    ~End() { stream.set_frame_walk(false); }
  } end{stream};
  static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
  const long size = stream.length();
  long pos = offset;
  std::uint64_t samples = 0;
  int rate = 0;
  while (pos + 7 <= size) {
    stream.seek(pos, TagLib::IOStream::Beginning);
    const auto h = stream.readBlock(7);
    if (h.size() < 7) break;
    const auto b = [&](int i) { return static_cast<unsigned char>(h[i]); };
    if (b(0) != 0xFF || (b(1) & 0xF6) != 0xF0) break;  // sync word, layer 0
    const int rate_index = (b(2) >> 2) & 0x0F;
    if (rate_index >= 13) break;
    const long frame_length = ((b(3) & 0x03) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (frame_length < 7) break;
    if (rate == 0) rate = rates[rate_index];
    samples += 1024ull * ((b(6) & 0x03) + 1);
    pos += frame_length;
  }
  if (rate == 0) return std::nullopt;
  return static_cast<double>(samples) / rate;
}

double length_of(const TagLib::AudioProperties* props) {
  return props ? props->lengthInMilliseconds() / 1000.0 : 0.0;
}

std::string invalid_file_text(std::string_view type) { return fmt::format("Invalid or unsupported {} file", type); }

// Reads the tags from `stream` as a file of `type`.
Result<FileTags> read_stream_tags(BufferedFileStream& stream, const std::string& type, ReadOptions options,
                                  bool walk_first = true) {
  const bool props = options.properties;
  const auto style = TagLib::AudioProperties::Average;
  FileTags tags;
  try {
    // The walks judge what the tags would make TagLib read before it reads them, and
    // show it only what the program reads.
    Walk walk = Walk::AsItStands;
    if (walk_first) {
      if (type == "mp3" || type == "aac") walk = stream.view_mpeg(options.pictures, type == "aac");
      else if (type == "wav") walk = stream.view_wav(options.pictures);
      else if (type == "flac") walk = stream.view_flac(options.pictures);
    }
    if (walk == Walk::TooLarge) return std::unexpected(AppError::tag_reader(too_large_text()));
    if (type == "mp3" || type == "aac") {
      // The primary tag is an ID3v2 tag in front of the audio. Without one there is
      // nothing to read, and TagLib would search the whole file for a later tag.
      if (stream.readBlock(3) != TagLib::ByteVector("ID3", 3)) return tags;
      stream.seek(0, TagLib::IOStream::Beginning);
      // TagLib has no ADTS reader; its MPEG reader still finds a leading ID3v2 tag.
      TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), props && type == "mp3", style);
      if (type == "mp3" && !file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MPEG audio")));
      if (file.hasID3v2Tag()) {
        tags.has_primary_tag = true;
        read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
      }
      if (props && type == "mp3") {
        tags.duration_seconds = length_of(file.audioProperties());
      } else if (props) {
        const long start = file.hasID3v2Tag() ? file.ID3v2Tag()->header()->completeTagSize() : 0;
        const auto seconds = adts_duration(stream, start);
        if (!seconds) return std::unexpected(AppError::tag_reader(invalid_file_text("AAC (ADTS)")));
        tags.duration_seconds = *seconds;
      }
    } else if (type == "m4a" || type == "3gp") {
      TagLib::MP4::File file(&stream, props, style);
      if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MP4")));
      if (file.hasMP4Tag()) {
        tags.has_primary_tag = true;
        read_mp4(*file.tag(), tags, options.pictures);
      }
      if (props) tags.duration_seconds = length_of(file.audioProperties());
    } else if (type == "wav") {
      TagLib::RIFF::WAV::File file(&stream, props, style);
      if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("WAVE")));
      if (file.hasID3v2Tag()) {
        tags.has_primary_tag = true;
        read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
      }
      if (props) tags.duration_seconds = length_of(file.audioProperties());
    } else if (type == "ogg" || type == "opus") {
      std::unique_ptr<TagLib::Ogg::File> file;
      TagLib::Ogg::XiphComment* comment = nullptr;
      if (type == "ogg") {
        auto f = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream, props, style);
        comment = f->isValid() ? f->tag() : nullptr;
        file = std::move(f);
      } else {
        auto f = std::make_unique<TagLib::Ogg::Opus::File>(&stream, props, style);
        comment = f->isValid() ? f->tag() : nullptr;
        file = std::move(f);
      }
      if (!file->isValid()) {
        return std::unexpected(AppError::tag_reader(invalid_file_text(type == "ogg" ? "Ogg Vorbis" : "Ogg Opus")));
      }
      if (comment != nullptr) {
        tags.has_primary_tag = true;
        read_xiph(*comment, tags);
        if (options.pictures) add_flac_pictures(comment->pictureList(), tags);
      }
      if (props) tags.duration_seconds = length_of(file->audioProperties());
    } else {  // flac
      TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), props, style);
      if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("FLAC")));
      if (file.hasXiphComment()) {
        tags.has_primary_tag = true;
        read_xiph(*file.xiphComment(), tags);
        if (options.pictures) {
          add_flac_pictures(file.pictureList(), tags);
          add_flac_pictures(file.xiphComment()->pictureList(), tags);
        }
      }
      if (props) tags.duration_seconds = length_of(file.audioProperties());
    }
  } catch (const std::exception& e) {
    return std::unexpected(AppError::tag_reader(e.what()));
  }
  return tags;
}

}  // namespace

std::optional<std::string> known_file_type(const std::filesystem::path& path) {
  std::string ext = path.extension().native();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* known[] = {"mp3", "aac", "m4a", "3gp", "wav", "ogg", "opus", "flac"};
  for (const char* k : known) {
    if (ext == k) return ext;
  }
  return std::nullopt;
}

std::uint64_t tag_bytes_pooled_peak() { return tag_byte_pool().peak(); }
void reset_tag_bytes_pooled_peak() { tag_byte_pool().reset_peak(); }

Result<FileTags> read_file_tags(const std::filesystem::path& path, ReadOptions options) {
  const auto type = known_file_type(path);
  if (!type) return std::unexpected(AppError::tag_reader("No supported audio format matches the file's extension"));
  auto opened = BufferedFileStream::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& stream = **opened;
  auto tags = read_stream_tags(stream, *type, options);
  // A block refused for the budget leaves TagLib with a cut file: whatever it made
  // of it, the file is too large to read.
  if (stream.too_large()) return std::unexpected(AppError::tag_reader(too_large_text()));
  return tags;
}

Result<FileTags> read_file_tags_as_taglib_does(const std::filesystem::path& path, ReadOptions options) {
  const auto type = known_file_type(path);
  if (!type) return std::unexpected(AppError::tag_reader("No supported audio format matches the file's extension"));
  auto opened = BufferedFileStream::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_stream_tags(**opened, *type, options, false);
}

}  // namespace sonavel::track
