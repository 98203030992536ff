/*
 * Reads the tags, pictures and duration of an audio file, choosing the format from its extension.
 * read_file_tags opens the file as a ViewStream, and make_view shapes what TagLib will see for
 * that format. A per-format reader then builds the TagLib file on that stream and fills FileTags
 * through the tags:: helpers. For raw AAC the duration is counted from the ADTS frames here, since
 * TagLib gives none. A block the stream refused for its budget turns any result into the too-large
 * error, whatever the reader returned.
 */
#include "libs/track/tag_reader.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "libs/track/tags/flac_view.hpp"
#include "libs/track/tags/mappings.hpp"
#include "libs/track/tags/mp4_view.hpp"
#include "libs/track/tags/mpeg_view.hpp"
#include "libs/track/tags/ogg_view.hpp"
#include "libs/track/tags/taglib_stream.hpp"
#include "libs/track/tags/wav_view.hpp"

namespace sonavel::track {

namespace {

using tags::ViewStream;
using tags::Walk;

// Passed to every TagLib file constructor below, so each format reads its audio properties in the
// same style.
constexpr auto STYLE = TagLib::AudioProperties::Average;

std::string invalid_file_text(std::string_view type) { return fmt::format("Invalid or unsupported {} file", type); }

// Milliseconds to seconds, for example 215500 ms gives 215.5. A null properties pointer, as when
// properties were not read, gives 0.
double length_of(const TagLib::AudioProperties* props) {
  return props ? props->lengthInMilliseconds() / 1000.0 : 0.0;
}

// Duration of a raw AAC stream: counts the ADTS frames from `offset` on.
std::optional<double> adts_duration(ViewStream& stream, long offset) {
  // The End guard turns the frame walk off again on every way out, the breaks and the return
  // included.
  stream.set_frame_walk(true);
  struct End {
    ViewStream& stream;
    ~End() { stream.set_frame_walk(false); }
  } end{stream};
  // The sampling frequencies of the ADTS header's 4-bit index; indexes 13 to 15 have no entry and
  // are refused below.
  static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
  const long size = stream.length();
  long pos = offset;
  std::uint64_t samples = 0;
  int rate = 0;
  // Counting stops at the first place that is not a whole, valid frame: a short read, a wrong sync
  // word, an unknown rate or a length below the 7-byte header. The frames counted before it still
  // give a duration.
  while (pos + 7 <= size) {
    stream.seek(pos, TagLib::IOStream::Beginning);
    const auto h = stream.readBlock(7);
    if (h.size() < 7) break;
    const auto b = [&](int i) { return static_cast<unsigned char>(h[i]); };
    if (b(0) != 0xFF || (b(1) & 0xF6) != 0xF0) break;  // sync word, layer 0
    const int rate_index = (b(2) >> 2) & 0x0F;
    if (rate_index >= 13) break;
    // The 13-bit frame length, spread over bytes 3 to 5. With bytes 0x01, 0x20, 0x00 it is
    // (1<<11)|(0x20<<3)|0 = 2304. Because a length must be at least 7, pos always moves forward.
    const long frame_length = ((b(3) & 0x03) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (frame_length < 7) break;
    // The first frame's rate stands for the whole stream.
    if (rate == 0) rate = rates[rate_index];
    // Each frame carries 1 to 4 blocks of 1024 samples. For example, 430 one-block frames at 44100
    // Hz give 440320 samples, about 9.98 seconds.
    samples += 1024ull * ((b(6) & 0x03) + 1);
    pos += frame_length;
  }
  // No valid frame at `offset`: read_mpeg reports the file as invalid AAC.
  if (rate == 0) return std::nullopt;
  return static_cast<double>(samples) / rate;
}

// MP3 and AAC: the primary tag is an ID3v2 tag in front of the audio. Without one there
// is nothing to read, and TagLib would search the whole file for a later tag.
Result<FileTags> read_mpeg(ViewStream& stream, bool adts, ReadOptions options) {
  FileTags tags;
  // A file without a leading "ID3" is no error: it gets empty tags with no primary tag and no
  // duration, even when properties were asked for.
  if (stream.readBlock(3) != TagLib::ByteVector("ID3", 3)) return tags;
  // Rewinds past the three bytes just read for the check.
  stream.seek(0, TagLib::IOStream::Beginning);
  const bool props = options.properties;
  // TagLib has no ADTS reader; its MPEG reader still finds a leading ID3v2 tag.
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), props && !adts, STYLE);
  if (!adts && !file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MPEG audio")));
  if (file.hasID3v2Tag()) {
    tags.has_primary_tag = true;
    tags::read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
  }
  if (props && !adts) {
    tags.duration_seconds = length_of(file.audioProperties());
  } else if (props) {
    // The ADTS frames begin right after the ID3v2 tag, whose complete size counts its header.
    const long start = file.hasID3v2Tag() ? file.ID3v2Tag()->header()->completeTagSize() : 0;
    const auto seconds = adts_duration(stream, start);
    if (!seconds) return std::unexpected(AppError::tag_reader(invalid_file_text("AAC (ADTS)")));
    tags.duration_seconds = *seconds;
  }
  return tags;
}

Result<FileTags> read_mp4_file(ViewStream& stream, ReadOptions options) {
  FileTags tags;
  TagLib::MP4::File file(&stream, options.properties, STYLE);
  if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("MP4")));
  if (file.hasMP4Tag()) {
    tags.has_primary_tag = true;
    tags::read_mp4(*file.tag(), tags, options.pictures);
  }
  if (options.properties) tags.duration_seconds = length_of(file.audioProperties());
  return tags;
}

Result<FileTags> read_wav(ViewStream& stream, ReadOptions options) {
  FileTags tags;
  TagLib::RIFF::WAV::File file(&stream, options.properties, STYLE);
  if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("WAVE")));
  if (file.hasID3v2Tag()) {
    tags.has_primary_tag = true;
    tags::read_id3v2(*file.ID3v2Tag(), tags, options.pictures);
  }
  if (options.properties) tags.duration_seconds = length_of(file.audioProperties());
  return tags;
}

Result<FileTags> read_ogg(ViewStream& stream, bool opus, ReadOptions options) {
  FileTags tags;
  const bool props = options.properties;
  // Both Ogg kinds are held as TagLib::Ogg::File, so validity and properties are read the same
  // way. The comment is taken only from a valid file.
  std::unique_ptr<TagLib::Ogg::File> file;
  TagLib::Ogg::XiphComment* comment = nullptr;
  if (!opus) {
    auto f = std::make_unique<TagLib::Ogg::Vorbis::File>(&stream, props, STYLE);
    comment = f->isValid() ? f->tag() : nullptr;
    file = std::move(f);
  } else {
    auto f = std::make_unique<TagLib::Ogg::Opus::File>(&stream, props, STYLE);
    comment = f->isValid() ? f->tag() : nullptr;
    file = std::move(f);
  }
  if (!file->isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text(opus ? "Ogg Opus" : "Ogg Vorbis")));
  if (comment != nullptr) {
    tags.has_primary_tag = true;
    tags::read_xiph(*comment, tags);
    // Ogg carries its pictures as FLAC picture blocks inside the Xiph comment.
    if (options.pictures) tags::add_flac_pictures(comment->pictureList(), tags);
  }
  if (props) tags.duration_seconds = length_of(file->audioProperties());
  return tags;
}

Result<FileTags> read_flac(ViewStream& stream, ReadOptions options) {
  FileTags tags;
  TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), options.properties, STYLE);
  if (!file.isValid()) return std::unexpected(AppError::tag_reader(invalid_file_text("FLAC")));
  if (file.hasXiphComment()) {
    tags.has_primary_tag = true;
    tags::read_xiph(*file.xiphComment(), tags);
    if (options.pictures) {
      // Pictures from the metadata blocks come before those in the comment. picture_data_url takes
      // the first usable picture of each type, so a block's picture wins over the comment's.
      tags::add_flac_pictures(file.pictureList(), tags);
      tags::add_flac_pictures(file.xiphComment()->pictureList(), tags);
    }
  }
  if (options.properties) tags.duration_seconds = length_of(file.audioProperties());
  return tags;
}

// Shows TagLib a view of the file of its type that holds only what the program reads
// of its tags, judged before TagLib reads it.
Result<Walk> make_view(ViewStream& stream, const std::string& type, bool pictures) {
  auto& file = stream.file();
  auto& budget = stream.budget();
  auto& view = stream.view();
  // A Walk::TooLarge result stops the read before TagLib runs; an error is passed on. A type not
  // listed is shown to TagLib as it stands.
  if (type == "mp3" || type == "aac") return tags::view_mpeg(file, budget, view, pictures, type == "aac");
  if (type == "wav") return tags::view_wav(file, budget, view, pictures);
  if (type == "flac") return tags::view_flac(file, budget, view, pictures);
  if (type == "ogg" || type == "opus") return tags::view_ogg(file, budget, view, pictures, type == "opus");
  if (type == "m4a" || type == "3gp") return tags::view_mp4(file, budget, view, pictures);
  return Walk::AsItStands;
}

// Reads the tags from `stream` as a file of `type`.
Result<FileTags> read_stream_tags(ViewStream& stream, const std::string& type, ReadOptions options) {
  // Exceptions thrown by the views or by TagLib become tag_reader errors carrying their text.
  try {
    const auto walk = make_view(stream, type, options.pictures);
    if (!walk) return std::unexpected(walk.error());
    if (*walk == Walk::TooLarge) return std::unexpected(AppError::tag_reader(tags::too_large_text()));
    if (type == "mp3" || type == "aac") return read_mpeg(stream, type == "aac", options);
    if (type == "m4a" || type == "3gp") return read_mp4_file(stream, options);
    if (type == "wav") return read_wav(stream, options);
    if (type == "ogg" || type == "opus") return read_ogg(stream, type == "opus", options);
    // Every type not matched above ends here. From read_file_tags, that can only be "flac".
    return read_flac(stream, options);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::tag_reader(e.what()));
  }
}

Result<std::unique_ptr<ViewStream>> open_stream(const std::filesystem::path& path) {
  auto file = tags::SourceFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<ViewStream>(std::move(*file));
}

}  // namespace

std::optional<std::string> known_file_type(const std::filesystem::path& path) {
  // The extension keeps its dot, so a size below 2 means no extension or a bare dot. It is
  // lowercased, so "Song.MP3" gives "mp3", the word returned.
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

// The highest count the tag byte pool has recorded; reset_tag_bytes_pooled_peak starts a new
// measure.
std::uint64_t tag_bytes_pooled_peak() { return tags::tag_byte_pool().peak(); }
void reset_tag_bytes_pooled_peak() { tags::tag_byte_pool().reset_peak(); }

Result<FileTags> read_file_tags(const std::filesystem::path& path, ReadOptions options) {
  const auto type = known_file_type(path);
  if (!type) return std::unexpected(AppError::tag_reader("No supported audio format matches the file's extension"));
  // A failed open passes the SourceFile's error on unchanged.
  auto opened = open_stream(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& stream = **opened;
  // The read always runs to its end before the stream's budget is checked.
  auto tags = read_stream_tags(stream, *type, options);
  // A block refused for the budget leaves TagLib with a cut file: whatever it made
  // of it, the file is too large to read.
  if (stream.too_large()) return std::unexpected(AppError::tag_reader(tags::too_large_text()));
  return tags;
}

}  // namespace sonavel::track
