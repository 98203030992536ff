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
// A view of a file made of more pieces than this is not worth making: the file is
// read as it stands, within its budget.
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
  AsItStands,  // nothing to step over, or nothing safe to walk: TagLib reads the file
  View,        // TagLib reads a view of the file without the parts stepped over
  TooLarge,    // the parts that would be read (or inflated) exceed the file's budget
};

// What a zlib stream inflates to, as TagLib inflates a compressed ID3v2 frame (one
// stream, from the frame's data on), counted up to `cap` and thrown away as it comes.
// Fed in pieces; the bytes may be unsynchronised, decoded here as TagLib decodes them.
class InflateJudge {
 public:
  InflateJudge(long cap, bool unsynchronised) : cap_(cap), unsync_(unsynchronised) {
    failed_ = inflateInit(&z_) != Z_OK;
  }
  ~InflateJudge() { inflateEnd(&z_); }
  InflateJudge(const InflateJudge&) = delete;
  InflateJudge& operator=(const InflateJudge&) = delete;

  // False once the judgement is made (the stream ended, broke or went over the cap).
  bool feed(std::string_view piece) {
    if (done()) return false;
    if (unsync_) {
      decoded_.clear();
      for (const char c : piece) {
        if (after_ff_ && c == '\0') {
          after_ff_ = false;
          continue;
        }
        decoded_ += c;
        after_ff_ = c == '\xFF';
      }
      piece = decoded_;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    while (!done()) {
      z_.next_out = reinterpret_cast<Bytef*>(scratch_);
      z_.avail_out = sizeof scratch_;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const auto made = sizeof scratch_ - z_.avail_out;
      out_ += static_cast<long>(made);
      zeros_ += std::count(scratch_, scratch_ + made, '\0');
      if (rc == Z_STREAM_END) ended_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) failed_ = true;
      if (z_.avail_out != 0 && z_.avail_in == 0) break;  // wants more input
    }
    return !done();
  }
  // The inflated size when the stream ended within what was fed and within the cap.
  std::optional<long> size() const {
    if (failed_ || !ended_ || out_ > cap_) return std::nullopt;
    return out_;
  }
  // The zero bytes inflated: at least the values of a text frame, less one.
  long zeros() const { return zeros_; }

 private:
  bool done() const { return failed_ || ended_ || out_ > cap_; }

  z_stream z_{};
  long cap_;
  bool unsync_;
  bool after_ff_ = false;
  bool failed_ = false;
  bool ended_ = false;
  long out_ = 0;
  long zeros_ = 0;
  std::string decoded_;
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

  // Walks the frames of a leading ID3v2 tag and, when some are to be stepped over,
  // shows TagLib the tag without them.
  Walk view_id3v2(bool pictures);
  // The same over the metadata blocks of a FLAC stream.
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

  // `length` bytes of the file from `offset`, decoded from unsynchronisation as
  // TagLib decodes them (ID3v2::SynchData::decode: a zero after 0xFF is dropped).
  std::string read_unsynchronised(long offset, long length) {
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    std::string piece(static_cast<std::size_t>(std::min<long>(length, 65536)), '\0');
    bool after_ff = false;
    for (long done = 0; done < length;) {
      const long n = read_at(offset + done, piece.data(), static_cast<unsigned long>(std::min<long>(length - done, 65536)));
      if (n <= 0) break;
      std::string_view rest(piece.data(), static_cast<std::size_t>(n));
      if (after_ff && rest.front() == '\0') rest.remove_prefix(1);
      after_ff = false;
      while (!rest.empty()) {
        const auto ff = rest.find('\xFF');
        if (ff == std::string_view::npos || ff + 1 == rest.size()) {
          out.append(rest);
          after_ff = ff != std::string_view::npos;
          break;
        }
        out.append(rest.substr(0, ff + 1));
        rest.remove_prefix(ff + 1 + (rest[ff + 1] == '\0' ? 1 : 0));
      }
      done += n;
    }
    return out;
  }

  // Bytes of the file for a walk, through a window of its own (not TagLib's budgets).
  std::string_view peek(long offset, long length) {
    if (offset < walk_start_ || offset + length > walk_start_ + walk_len_) {
      walk_start_ = offset;
      walk_len_ = read_at(offset, walk_buf_, READ_BUFFER_SIZE);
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
    const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
    segments_.push_back({start, length, offset, {}});
  }
  void add_bytes(std::string bytes) {
    const long start = segments_.empty() ? 0 : segments_.back().start + segments_.back().length;
    const long length = static_cast<long>(bytes.size());
    segments_.push_back({start, length, -1, std::move(bytes)});
  }
  // Makes the segments the view, or drops them when there are too many.
  Walk use_view() {
    if (segments_.size() > MAX_VIEW_SEGMENTS) {
      segments_.clear();
      return Walk::AsItStands;
    }
    size_ = segments_.back().start + segments_.back().length;
    return Walk::View;
  }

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

bool is_picture_frame(const TagLib::ByteVector& id) { return id == "APIC" || id == "PIC"; }

// TagLib's own reading of a frame header (its class for it is open to frames only).
struct FrameHeaderFields : TagLib::ID3v2::Frame {
  struct Fields {
    TagLib::ByteVector id;
    long size;
    bool data_length;
    bool compressed;  // and not encrypted: TagLib inflates it
    bool unsynchronised;
  };
  static Fields of(const TagLib::ByteVector& bytes, unsigned int version) {
    const Header header(bytes, version);
    return {header.frameID(), static_cast<long>(header.frameSize()), header.dataLengthIndicator(),
            header.compression() && !header.encryption(), header.unsynchronisation()};
  }
};

// The walk follows TagLib's own reading of the tag (ID3v2::Tag::parse in TagLib 1.13)
// step by step, with TagLib's own header classes, so that the frames kept reach
// TagLib exactly as they would have, minus the ones stepped over: pictures unless
// asked for, chapters (TagLib reads the frames inside them on its own), and frames
// flagged compressed that TagLib would inflate past what such a frame holds. A tag
// unsynchronised as a whole is walked over its decoded copy, and the view shows
// TagLib that copy. Whatever the walk cannot show safely is read as it stands, within
// the file's budget, unless it holds a frame that must not reach TagLib: then the
// file is not read at all.
Walk BufferedFileStream::view_id3v2(bool pictures) {
  using TagLib::ByteVector;
  const std::string head(peek(0, 10));  // a copy: the window moves on
  if (head.size() < 10 || !head.starts_with("ID3")) return Walk::AsItStands;
  const TagLib::ID3v2::Header header(ByteVector(head.data(), 10));
  const unsigned int major = header.majorVersion();
  if (major < 2 || major > 4) return Walk::AsItStands;
  const long tag_size = header.tagSize();
  const long data_in_file = std::min(tag_size, file_size_ - 10);  // what TagLib's read gets
  if (tag_size == 0 || data_in_file <= 0) return Walk::AsItStands;
  // Before 2.4 unsynchronisation covers the whole tag, frame headers included: TagLib
  // decodes it into a copy of its size, which counts too. The walk makes that copy.
  const bool whole_unsync = header.unsynchronisation() && major < 4;
  std::string decoded;
  if (whole_unsync) {
    // Should the tag be read as it stands, TagLib holds it and its copy: judged before
    // either is made.
    if (!hold(data_in_file) || held_ + data_in_file > static_cast<long>(kTagBytesPerFile)) return Walk::TooLarge;
    decoded = read_unsynchronised(10, data_in_file);
  }
  const long data_size = whole_unsync ? static_cast<long>(decoded.size()) : data_in_file;
  // The tag's data as TagLib parses it.
  const auto data_at = [&](long pos, long length) -> std::string_view {
    if (whole_unsync) return std::string_view(decoded).substr(static_cast<std::size_t>(std::min(pos, data_size)),
                                                              static_cast<std::size_t>(length));
    return peek(10 + pos, length);
  };
  // Hands `f` the tag's data from `pos` on, `length` bytes, in pieces while it wants more.
  const auto each_piece = [&](long pos, long length, auto&& f) {
    length = std::clamp<long>(length, 0, data_size - pos);
    if (whole_unsync) {
      f(std::string_view(decoded).substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(length)));
      return;
    }
    std::string piece(std::min<long>(length, 65536), '\0');
    for (long done = 0; done < length;) {
      const long n = read_at(10 + pos + done, piece.data(), static_cast<unsigned long>(std::min<long>(length - done, 65536)));
      if (n <= 0 || !f(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return;
      done += n;
    }
  };

  long position = 0;
  long limit = data_size;
  if (header.extendedHeader()) {
    const auto first = data_at(0, std::min<long>(data_size, 16));
    TagLib::ID3v2::ExtendedHeader extended;
    extended.setData(ByteVector(first.data(), static_cast<unsigned int>(first.size())));
    if (extended.size() <= static_cast<unsigned int>(data_size)) {
      position = extended.size();
      limit -= extended.size();
    }
  }
  if (header.footerPresent() && limit >= 10) limit -= 10;
  const long header_size = major < 3 ? 6 : 10;
  // TagLib's loop bound is unsigned; a tag this short holds no frame.
  if (limit < header_size) return Walk::AsItStands;
  const long prefix = position;  // the extended header, kept as it is
  // False once the walk meets what it cannot show TagLib in a view.
  bool view_ok = prefix <= 65536;
  // True once a frame that must not reach TagLib is stepped over.
  bool unsafe = false;

  // What a frame flagged compressed inflates to, as TagLib inflates it, when that is
  // within what such a frame may hold: its declared size (2.3: four bytes; 2.4: the
  // data-length indicator) must be there and fit, zlib's own bound on inflating
  // (1032:1) must allow it, and the stream must end within the frame, no larger.
  long inflated_zeros = 0;  // of the last frame judged
  const auto judge_compressed = [&](const FrameHeaderFields::Fields& frame, long body, long cap) -> std::optional<long> {
    const long stream_length = frame.size - 4;
    if (stream_length <= 0 || (major == 4 && !frame.data_length)) return std::nullopt;
    const auto size_bytes = data_at(body, 4);
    if (size_bytes.size() < 4) return std::nullopt;
    const ByteVector size_vector(size_bytes.data(), 4);
    const long declared = major == 4 ? static_cast<long>(TagLib::ID3v2::SynchData::toUInt(size_vector))
                                     : static_cast<long>(size_vector.toUInt(true));
    if (declared > cap || declared > 1032 * stream_length) return std::nullopt;
    // In 2.4 TagLib decodes the frame when it or the tag is flagged unsynchronised:
    // where only the tag is, both readings are judged.
    std::vector<bool> readings{major == 4 && frame.unsynchronised};
    if (major == 4 && !frame.unsynchronised && header.unsynchronisation()) readings.push_back(true);
    long most = 0;
    inflated_zeros = 0;
    for (const bool unsync : readings) {
      InflateJudge judge(cap, unsync);
      each_piece(body + 4, stream_length, [&](std::string_view piece) { return judge.feed(piece); });
      const auto n = judge.size();
      if (!n) return std::nullopt;
      most = std::max(most, *n);
      inflated_zeros = std::max(inflated_zeros, judge.zeros());
    }
    return most;
  };

  // The values TagLib splits a text frame of `size` bytes at `body` into (its
  // separators, plus one), counted up to `most` and a little past it: a zero byte in
  // Latin-1 and UTF-8, two zero bytes on an even offset in UTF-16.
  const auto text_values = [&](long body, long size, long most) {
    const auto encoding = data_at(body, 1);
    if (encoding.empty()) return 0L;
    const bool wide = encoding[0] == 1 || encoding[0] == 2;
    long values = 1;
    long index = 0;  // in the text, after the encoding byte
    bool zero_before = false;
    each_piece(body + 1, size - 1, [&](std::string_view piece) {
      if (!wide) {
        values += std::count(piece.begin(), piece.end(), '\0');
      } else {
        for (const char c : piece) {
          if (index % 2 == 1 && c == '\0' && zero_before) ++values;
          zero_before = c == '\0';
          ++index;
        }
      }
      return values <= most;
    });
    return values;
  };

  struct Range {
    long offset, length;  // in the tag's data
  };
  std::vector<Range> kept;
  long kept_bytes = 0;
  long inflated = 0;  // what TagLib makes of the compressed frames kept
  long text_values_seen = 0;  // in the text frames kept
  bool skipped = false;
  long frames = 0;
  while (position < limit - header_size) {
    const auto bytes = data_at(position, header_size);
    if (static_cast<long>(bytes.size()) < header_size) {
      view_ok = false;
      break;
    }
    if (bytes[0] == 0) break;  // padding
    const auto frame = FrameHeaderFields::of(ByteVector(bytes.data(), static_cast<unsigned int>(header_size)), major);
    const long size = frame.size;
    const ByteVector& id = frame.id;
    bool valid = id.size() == static_cast<unsigned int>(major < 3 ? 3 : 4) && size > (frame.data_length ? 4 : 0) &&
                 size <= data_size - position;
    for (const char c : id) valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (!valid) break;  // TagLib ends the tag here
    if (++frames > MAX_TAG_PARTS) return Walk::TooLarge;
    const long frame_length = header_size + size;
    bool keep = true;
    if (is_picture_frame(id) && (!pictures || static_cast<std::uint64_t>(size) > shell::kMaxPictureBytes)) {
      keep = false;
    } else if (id[0] == 'T' && !frame.compressed) {
      // Past the tag's share of values the frame is left out, the frames after it kept.
      const long body = position + header_size + (frame.data_length ? 4 : 0);
      const long values = text_values(body, size - (frame.data_length ? 4 : 0), MAX_TAG_VALUES - text_values_seen);
      if (text_values_seen + values > MAX_TAG_VALUES) {
        keep = false;
        unsafe = true;
      } else {
        text_values_seen += values;
      }
    } else if (id == "CHAP" || id == "CTOC") {
      keep = false;
      unsafe = true;
    } else if (frame.compressed) {
      const long cap = is_picture_frame(id) ? static_cast<long>(shell::kMaxPictureBytes) : MAX_INFLATED_FRAME;
      const auto n = judge_compressed(frame, position + header_size, cap);
      if (n) {
        inflated += *n;
        if (id[0] == 'T') {
          if (text_values_seen + inflated_zeros + 1 > MAX_TAG_VALUES) {
            keep = false;
            unsafe = true;
            inflated -= *n;
          } else {
            text_values_seen += inflated_zeros + 1;
          }
        }
      } else {
        keep = false;
        unsafe = true;
      }
    }
    if (!keep) {
      skipped = true;
    } else {
      if (position + frame_length > data_size) view_ok = false;  // cut off by the tag's end
      if (!kept.empty() && kept.back().offset + kept.back().length == position) {
        kept.back().length += frame_length;
      } else if (kept.size() < MAX_VIEW_SEGMENTS) {
        kept.push_back({position, frame_length});
      } else {
        view_ok = false;
      }
      kept_bytes += frame_length;
    }
    if (prefix + kept_bytes + inflated > static_cast<long>(kTagBytesPerFile)) return Walk::TooLarge;
    position += frame_length;
  }
  if (inflated > 0 && !hold(inflated)) return Walk::TooLarge;
  // What follows the frames TagLib takes (padding, or whatever it stops at) is read
  // and dropped by it: a large rest is left out too.
  if (data_size - position > 65536) skipped = true;
  if (!skipped) return Walk::AsItStands;
  // Padding after the frames kept, long enough that TagLib's loop bound (the data's
  // size less the extended header and the footer) lies past them.
  const long padding = prefix + (header.footerPresent() ? 10 : 0) + 16;
  const long new_size = prefix + kept_bytes + padding;
  if (!view_ok || new_size >= (1L << 28)) return unsafe ? Walk::TooLarge : Walk::AsItStands;

  std::string new_header = head;
  for (int i = 0; i < 4; ++i) new_header[6 + i] = static_cast<char>((new_size >> (7 * (3 - i))) & 0x7F);
  if (whole_unsync) {
    // The decoded copy, no longer flagged unsynchronised.
    new_header[5] = static_cast<char>(new_header[5] & ~0x80);
    std::string tag = new_header + decoded.substr(0, static_cast<std::size_t>(prefix));
    for (const auto& range : kept) tag.append(decoded, static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length));
    tag.append(static_cast<std::size_t>(padding), '\0');
    std::string().swap(decoded);
    add_bytes(std::move(tag));
  } else {
    add_bytes(std::move(new_header));
    add_file_range(10, prefix);
    for (const auto& range : kept) add_file_range(10 + range.offset, range.length);
    add_bytes(std::string(static_cast<std::size_t>(padding), '\0'));
  }
  // The footer, if any, and the audio.
  add_file_range(10 + tag_size, file_size_ - 10 - tag_size);
  const Walk walk = use_view();
  return walk == Walk::View || !unsafe ? walk : Walk::TooLarge;
}

// TagLib (FLAC::File::scan in TagLib 1.13) reads every metadata block whole, padding
// and pictures included. The view leaves out padding and, unless asked for, picture
// blocks; the last block kept is marked the last. A stream TagLib would find fault
// with is left as it stands, for TagLib to judge.
Walk BufferedFileStream::view_flac(bool pictures) {
  constexpr int STREAMINFO = 0, PADDING = 1, SEEKTABLE = 3, VORBIS_COMMENT = 4, PICTURE = 6;
  if (peek(0, 4) != std::string_view("fLaC", 4)) return Walk::AsItStands;
  struct Block {
    long offset, length;  // the header's offset; the data's length
    int type;
    bool last;
    long count_at = -1;  // of a comment's field count cut to MAX_TAG_VALUES, in the file
  };
  std::vector<Block> kept;
  long kept_bytes = 0;
  bool skipped = false;
  long offset = 4;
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
  add_file_range(0, 4);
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
Result<FileTags> read_stream_tags(BufferedFileStream& stream, const std::string& type, ReadOptions options) {
  const bool props = options.properties;
  const auto style = TagLib::AudioProperties::Average;
  FileTags tags;
  try {
    // The walks judge what the tags would make TagLib read before it reads them.
    Walk walk = Walk::AsItStands;
    if (type == "mp3" || type == "aac") walk = stream.view_id3v2(options.pictures);
    else if (type == "flac") walk = stream.view_flac(options.pictures);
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

}  // namespace sonavel::track
