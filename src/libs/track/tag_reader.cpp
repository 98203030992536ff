#include "libs/track/tag_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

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
// Real metadata comes in whole blocks whose size the file declares (an ID3v2 tag of
// up to 256 MiB, FLAC picture blocks, MP4 atoms), read at once. They have a budget of
// their own, so a file with a large tag or many big pictures keeps its tags and
// duration; it bounds what one file can make the reader load.
constexpr long BLOCK_BUDGET = 1024L * 1024 * 1024;
// The walk over an AAC stream's frame headers (7 bytes a frame) has its own too: some
// 60 hours of audio.
constexpr long FRAME_WALK_BUDGET = 64L * 1024 * 1024;

// A read-only TagLib stream over a file descriptor with one 8 KiB read buffer.
// Writes are refused; read errors end the data like the end of the file does.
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

  ~BufferedFileStream() override { ::close(fd_); }

  TagLib::FileName name() const override { return name_.c_str(); }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (pos_ >= size_ || length == 0) return {};
    // Reads of a buffer's size or more are declared blocks; smaller ones are the search.
    long& budget = frame_walk_ ? frame_budget_ : length >= READ_BUFFER_SIZE ? block_budget_ : search_budget_;
    if (budget <= 0) return {};
    length = static_cast<unsigned long>(std::min<long>({static_cast<long>(length), size_ - pos_, budget}));
    budget -= static_cast<long>(length);
    TagLib::ByteVector out;
    if (length >= READ_BUFFER_SIZE) {
      out.resize(static_cast<unsigned int>(length));
      const long got = read_at(pos_, out.data(), length);
      out.resize(static_cast<unsigned int>(got));
      pos_ += got;
      return out;
    }
    if (pos_ < buf_start_ || pos_ + static_cast<long>(length) > buf_start_ + buf_len_) {
      buf_start_ = pos_;
      buf_len_ = read_at(pos_, buf_, READ_BUFFER_SIZE);
    }
    const long offset = pos_ - buf_start_;
    const long avail = std::max<long>(0, std::min<long>(static_cast<long>(length), buf_len_ - offset));
    out = TagLib::ByteVector(buf_ + offset, static_cast<unsigned int>(avail));
    pos_ += avail;
    return out;
  }

  // While on, reads are frame headers of the ADTS walk (`adts_duration`).
  void set_frame_walk(bool on) { frame_walk_ = on; }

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
  BufferedFileStream(int fd, long size, const std::filesystem::path& path) : fd_(fd), size_(size), name_(path.native()) {}

  static std::string os_text(int err) { return AppError::io_errno(err).display(); }

  // Reads up to `length` bytes at `offset`; stops early at end of file or on error.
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

  int fd_;
  long size_;
  std::string name_;
  long pos_ = 0;
  char buf_[READ_BUFFER_SIZE];
  long buf_start_ = 0;
  long buf_len_ = 0;
  long search_budget_ = SEARCH_BUDGET;
  long block_budget_ = BLOCK_BUDGET;
  long frame_budget_ = FRAME_WALK_BUDGET;
  bool frame_walk_ = false;
};

std::string to_utf8(const TagLib::String& s) { return s.to8Bit(true); }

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
        const auto& bytes = pic->picture();
        tags.pictures.push_back({static_cast<int>(pic->type()), to_utf8(pic->mimeType()),
                                 std::string(bytes.data(), bytes.size())});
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
  for (const auto* pic : list) {
    const auto& bytes = pic->data();
    tags.pictures.push_back({static_cast<int>(pic->type()), to_utf8(pic->mimeType()),
                             std::string(bytes.data(), bytes.size())});
  }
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
      std::string mime;
      switch (art.format()) {
        case TagLib::MP4::CoverArt::JPEG: mime = "image/jpeg"; break;
        case TagLib::MP4::CoverArt::PNG: mime = "image/png"; break;
        case TagLib::MP4::CoverArt::BMP: mime = "image/bmp"; break;
        case TagLib::MP4::CoverArt::GIF: mime = "image/gif"; break;
        default: break;
      }
      const auto& bytes = art.data();
      // MP4 covers carry no picture type; they stand for the front cover.
      tags.pictures.push_back({3, mime, std::string(bytes.data(), bytes.size())});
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

Result<FileTags> read_file_tags(const std::filesystem::path& path, ReadOptions options) {
  const auto type = known_file_type(path);
  if (!type) return std::unexpected(AppError::tag_reader("No supported audio format matches the file's extension"));
  auto opened = BufferedFileStream::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& stream = **opened;
  const bool props = options.properties;
  const auto style = TagLib::AudioProperties::Average;
  FileTags tags;

  try {
    if (*type == "mp3" || *type == "aac") {
      // The primary tag is an ID3v2 tag in front of the audio. Without one there is
      // nothing to read, and TagLib would search the whole file for a later tag.
      if (stream.readBlock(3) != TagLib::ByteVector("ID3", 3)) return tags;
      stream.seek(0, TagLib::IOStream::Beginning);
      // TagLib has no ADTS reader; its MPEG reader still finds a leading ID3v2 tag.
      TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), props && *type == "mp3", style);
      if (*type == "mp3" && !file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MPEG audio")));
      if (file.hasID3v2Tag()) {
        tags.has_primary_tag = true;
        read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
      }
      if (props && *type == "mp3") {
        tags.duration_seconds = length_of(file.audioProperties());
      } else if (props) {
        const long start = file.hasID3v2Tag() ? file.ID3v2Tag()->header()->completeTagSize() : 0;
        const auto seconds = adts_duration(stream, start);
        if (!seconds) return std::unexpected(AppError::tag_reader(invalid_file_text("AAC (ADTS)")));
        tags.duration_seconds = *seconds;
      }
    } else if (*type == "m4a" || *type == "3gp") {
      TagLib::MP4::File file(&stream, props, style);
      if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MP4")));
      if (file.hasMP4Tag()) {
        tags.has_primary_tag = true;
        read_mp4(*file.tag(), tags, options.pictures);
      }
      if (props) tags.duration_seconds = length_of(file.audioProperties());
    } else if (*type == "wav") {
      TagLib::RIFF::WAV::File file(&stream, props, style);
      if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("WAVE")));
      if (file.hasID3v2Tag()) {
        tags.has_primary_tag = true;
        read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
      }
      if (props) tags.duration_seconds = length_of(file.audioProperties());
    } else if (*type == "ogg" || *type == "opus") {
      std::unique_ptr<TagLib::Ogg::File> file;
      TagLib::Ogg::XiphComment* comment = nullptr;
      if (*type == "ogg") {
        auto f = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream, props, style);
        comment = f->isValid() ? f->tag() : nullptr;
        file = std::move(f);
      } else {
        auto f = std::make_unique<TagLib::Ogg::Opus::File>(&stream, props, style);
        comment = f->isValid() ? f->tag() : nullptr;
        file = std::move(f);
      }
      if (!file->isValid()) {
        return std::unexpected(AppError::tag_reader(invalid_file_text(*type == "ogg" ? "Ogg Vorbis" : "Ogg Opus")));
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

}  // namespace sonavel::track
