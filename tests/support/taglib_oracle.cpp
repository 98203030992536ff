/*
 * Reads a file with TagLib alone and turns the result into a TagRead. read_through lower-cases the
 * extension and catches exceptions, and read picks TagLib's file class by that extension. The
 * read_id3v2, read_xiph and read_mp4 mappers then append each field's values and a digest of each
 * picture into the one TagRead being filled. An AAC's duration comes from counting its ADTS frames
 * here, not from TagLib. Two reads are equal when their text() lines are equal, so field_name and
 * digest_of decide what counts as the same read.
 */
#include "support/taglib_oracle.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tfilestream.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace sonavel::testing {

namespace fs = std::filesystem;

namespace {

using Values = std::vector<std::optional<std::string>>;

// TagLib's strings become UTF-8 bytes here, so every value compared is UTF-8.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// Each field needs a name of its own: reads are compared by their text, so two fields sharing a
// name could make different reads look equal.
std::string field_name(Field f) {
  switch (f) {
    case Field::Title: return "title";
    case Field::Album: return "album";
    case Field::Artist: return "artist";
    case Field::AlbumArtist: return "album artist";
    case Field::Genre: return "genre";
    case Field::Date: return "date";
    case Field::Year: return "year";
    case Field::TrackNumber: return "track";
    case Field::TrackTotal: return "tracks";
    case Field::DiscNumber: return "disc";
    case Field::DiscTotal: return "discs";
    case Field::Compilation: return "compilation";
  }
  return "?";
}

// Moves the values to the end of the field's list, after any taken before, so a field fed by two
// sources (TRACKTOTAL, then TOTALTRACKS) keeps that order; an empty list adds no map entry.
void append(TagRead& out, Field field, Values values) {
  if (values.empty()) return;
  auto& list = out.fields[field];
  std::move(values.begin(), values.end(), std::back_inserter(list));
}

// ---- ID3v2 (MP3, AAC, WAV) ----

// The texts of every frame with `id`; a frame TagLib could not make a text frame of
// (compressed past repair, encrypted) stands as one value that is not text.
Values id3_texts(const TagLib::ID3v2::Tag& tag, const char* id) {
  Values out;
  const auto& map = tag.frameListMap();
  if (!map.contains(id)) return out;
  // Each string of a text frame's field list becomes a value of its own, so one frame can give
  // several values.
  for (const auto* frame : map[id]) {
    const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
    // A frame under a text id that TagLib did not parse as a TextIdentificationFrame still counts
    // as one nullopt value, so a reader that skips it shows a difference.
    if (text == nullptr) {
      out.emplace_back();
      continue;
    }
    for (const auto& s : text->fieldList()) out.emplace_back(utf8(s));
  }
  return out;
}

// "3/12": the number, and the total when a slash gives one.
void id3_number_and_total(TagRead& out, const Values& values, Field number, Field total) {
  Values numbers, totals;
  for (const auto& v : values) {
    // A value that is not text stays a nullopt number and adds no total.
    if (!v) {
      numbers.emplace_back();
      continue;
    }
    // find gives npos when there is no slash, and substr(0, npos) keeps the whole value: "3/12"
    // gives number "3" and total "12", "3" gives only number "3", and "/12" gives number "" and
    // total "12".
    const auto slash = v->find('/');
    numbers.emplace_back(v->substr(0, slash));
    if (slash != std::string::npos) totals.emplace_back(v->substr(slash + 1));
  }
  append(out, number, std::move(numbers));
  append(out, total, std::move(totals));
}

// A genre written as an ID3v1 genre number (up to three digits) reads as its name
// where the list has one.
std::optional<std::string> genre_named(std::optional<std::string> v) {
  // An empty value, one longer than three characters or one that is not all digits is kept as it
  // is, so "(17)" or "Rock" pass unchanged.
  if (!v || v->empty() || v->size() > 3) return v;
  for (const char c : *v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return v;
  }
  const TagLib::String name = TagLib::ID3v1::genre(std::atoi(v->c_str()));
  // A number the genre list has no name for keeps its digits.
  return name.isEmpty() ? v : std::optional<std::string>(utf8(name));
}

void read_id3v2(const TagLib::ID3v2::Tag& tag, TagRead& out) {
  // An ID3v2 tag counts as the primary tag even when it holds none of the frames below.
  out.has_tag = true;
  append(out, Field::Title, id3_texts(tag, "TIT2"));
  append(out, Field::Album, id3_texts(tag, "TALB"));
  append(out, Field::Artist, id3_texts(tag, "TPE1"));
  append(out, Field::AlbumArtist, id3_texts(tag, "TPE2"));
  Values genres = id3_texts(tag, "TCON");
  // Each genre value is mapped through genre_named; nullopt values pass through it unchanged.
  std::transform(genres.begin(), genres.end(), genres.begin(), genre_named);
  append(out, Field::Genre, std::move(genres));
  append(out, Field::Date, id3_texts(tag, "TDRC"));
  append(out, Field::Year, id3_texts(tag, "TYER"));
  id3_number_and_total(out, id3_texts(tag, "TRCK"), Field::TrackNumber, Field::TrackTotal);
  id3_number_and_total(out, id3_texts(tag, "TPOS"), Field::DiscNumber, Field::DiscTotal);
  append(out, Field::Compilation, id3_texts(tag, "TCMP"));
  const auto& map = tag.frameListMap();
  if (!map.contains("APIC")) return;
  // Only frames TagLib parsed as attached pictures are digested; any other frame under APIC adds
  // nothing.
  for (const auto* frame : map["APIC"]) {
    if (const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      const auto bytes = pic->picture();
      out.pictures.push_back(digest_of(static_cast<int>(pic->type()), utf8(pic->mimeType()),
                                       std::string_view(bytes.data(), bytes.size())));
    }
  }
}

// ---- Xiph comments (Ogg Vorbis, Opus, FLAC) ----

void read_xiph(const TagLib::Ogg::XiphComment& comment, TagRead& out) {
  out.has_tag = true;
  const auto& map = comment.fieldListMap();
  // Every listed name that is present is appended, in list order.
  const auto take = [&](Field field, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!map.contains(name)) continue;
      Values values;
      for (const auto& s : map[name]) values.emplace_back(utf8(s));
      append(out, field, std::move(values));
    }
  };
  take(Field::Title, {"TITLE"});
  take(Field::Album, {"ALBUM"});
  take(Field::Artist, {"ARTIST"});
  take(Field::AlbumArtist, {"ALBUMARTIST"});
  take(Field::Genre, {"GENRE"});
  take(Field::Date, {"DATE"});
  take(Field::Year, {"YEAR"});
  // Vorbis comments keep the totals in fields of their own; a number is taken whole.
  take(Field::TrackNumber, {"TRACKNUMBER"});
  take(Field::TrackTotal, {"TRACKTOTAL", "TOTALTRACKS"});
  take(Field::DiscNumber, {"DISCNUMBER"});
  take(Field::DiscTotal, {"DISCTOTAL", "TOTALDISCS"});
  take(Field::Compilation, {"COMPILATION"});
}

void add_flac_pictures(const TagLib::List<TagLib::FLAC::Picture*>& list, TagRead& out) {
  for (const auto* pic : list) {
    const auto bytes = pic->data();
    out.pictures.push_back(
        digest_of(static_cast<int>(pic->type()), utf8(pic->mimeType()), std::string_view(bytes.data(), bytes.size())));
  }
}

// ---- MP4 ----

void read_mp4(const TagLib::MP4::Tag& tag, TagRead& out) {
  out.has_tag = true;
  const auto& items = tag.itemMap();
  const auto texts = [&](Field field, const char* key) {
    if (!items.contains(key)) return;
    Values values;
    for (const auto& s : items[key].toStringList()) values.emplace_back(utf8(s));
    // An item that gives no strings still stands as one value that is not text, as an unparsed
    // ID3v2 frame does.
    if (values.empty()) values.emplace_back();  // an item of data, no text
    append(out, field, std::move(values));
  };
  texts(Field::Title, "\251nam");
  texts(Field::Album, "\251alb");
  texts(Field::Artist, "\251ART");
  texts(Field::AlbumArtist, "aART");
  texts(Field::Genre, "\251gen");
  texts(Field::Date, "\251day");
  // Number pairs: a zero stands for "not given".
  const auto pair = [&](const char* key, Field number, Field total) {
    if (!items.contains(key)) return;
    // toIntPair gives the number and the total: "0 of 12" adds only the total 12, and "5 of 0"
    // adds only the number 5.
    const auto [n, of] = items[key].toIntPair();
    if (n > 0) append(out, number, {std::to_string(n)});
    if (of > 0) append(out, total, {std::to_string(of)});
  };
  pair("trkn", Field::TrackNumber, Field::TrackTotal);
  pair("disk", Field::DiscNumber, Field::DiscTotal);
  // The compilation flag becomes the text "1" or "0", the form compared against the reader's.
  if (items.contains("cpil")) append(out, Field::Compilation, {items["cpil"].toBool() ? "1" : "0"});
  if (!items.contains("covr")) return;
  for (const auto& art : items["covr"].toCoverArtList()) {
    std::string mime;
    // A format other than these four leaves the MIME type empty.
    if (art.format() == TagLib::MP4::CoverArt::JPEG) mime = "image/jpeg";
    if (art.format() == TagLib::MP4::CoverArt::PNG) mime = "image/png";
    if (art.format() == TagLib::MP4::CoverArt::BMP) mime = "image/bmp";
    if (art.format() == TagLib::MP4::CoverArt::GIF) mime = "image/gif";
    const auto bytes = art.data();
    // An MP4 cover has no picture type: it is the front cover.
    out.pictures.push_back(digest_of(3, mime, std::string_view(bytes.data(), bytes.size())));
  }
}

// ---- ADTS (AAC) ----

// The duration of the ADTS frames that follow one another from `offset` on, in whole
// milliseconds (rounded), or nullopt when no frame starts there. A frame header
// (ISO/IEC 13818-7, 6.2): syncword 0xFFF, ID, layer 0, protection_absent, profile,
// sampling_frequency_index, private, channel configuration, original/copy, home,
// two copyright bits, aac_frame_length (13 bits, the header included),
// adts_buffer_fullness, number_of_raw_data_blocks_in_frame (each block 1024 samples).
std::optional<std::int64_t> adts_milliseconds(const fs::path& file, std::uint64_t offset) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  static constexpr std::int64_t frequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  std::int64_t samples = 0, frequency = 0;
  // The whole file is read on each call, and frames are walked back to back while a 7-byte header
  // still fits; a frame whose header fits is counted even when its body runs past the end.
  for (std::uint64_t at = offset; at + 7 <= bytes.size();) {
    std::uint64_t header = 0;  // the 56 header bits, first bit highest
    for (int i = 0; i < 7; ++i) header = (header << 8) | static_cast<unsigned char>(bytes[at + i]);
    // bits(from, count) takes count bits starting at bit from, where bit 0 is the first and
    // highest of the 56.
    const auto bits = [&](int from, int count) { return (header >> (56 - from - count)) & ((1ull << count) - 1); };
    // Besides the syncword, the layer must be 0; a header that fails this, a reserved frequency
    // index (its table entry is 0) or a length under the 7 header bytes ends the walk.
    const bool sync = bits(0, 12) == 0xFFF && bits(13, 2) == 0;
    const std::int64_t rate = frequencies[bits(18, 4)];
    const std::uint64_t length = bits(30, 13);
    if (!sync || rate == 0 || length < 7) break;
    // The first frame's rate is used for the whole count.
    if (frequency == 0) frequency = rate;
    samples += 1024 * static_cast<std::int64_t>(bits(54, 2) + 1);
    at += length;
  }
  // No valid frame at offset gives nullopt, which read reports as no valid ADTS file.
  if (frequency == 0) return std::nullopt;
  // Rounded to the nearest millisecond: 10 frames of one block at 44100 Hz are 10240 samples, and
  // (10240000 + 22050) / 44100 = 232 ms.
  return (samples * 1000 + frequency / 2) / frequency;
}

// A file with no audio properties counts as 0 ms.
std::int64_t milliseconds(const TagLib::AudioProperties* p) { return p ? p->lengthInMilliseconds() : 0; }

TagRead read(const fs::path& file, const std::string& ext, TagLib::IOStream* stream) {
  TagRead out;
  // Returns out with a failure set; text() then shows only "failed", whatever was read before.
  const auto invalid = [&](const char* what) {
    out.failure = std::string("TagLib finds no valid ") + what + " file";
    return out;
  };
  if (ext == "mp3" || ext == "aac") {
    const bool mp3 = ext == "mp3";
    // The third argument is TagLib's read-properties flag, true for mp3 only; an AAC's duration
    // comes from its ADTS frames below.
    TagLib::MPEG::File f(stream, TagLib::ID3v2::FrameFactory::instance(), mp3);
    if (!f.isValid()) return invalid("MPEG");
    if (f.hasID3v2Tag()) read_id3v2(*f.ID3v2Tag(), out);
    if (mp3) {
      out.duration_ms = milliseconds(f.audioProperties());
    } else {
      // The ADTS frames are counted from where TagLib says the ID3v2 tag ends, or from the first
      // byte when there is no tag.
      const auto ms = adts_milliseconds(file, f.hasID3v2Tag() ? f.ID3v2Tag()->header()->completeTagSize() : 0);
      if (!ms) return invalid("ADTS");
      out.duration_ms = *ms;
    }
  } else if (ext == "m4a" || ext == "3gp") {
    TagLib::MP4::File f(stream);
    if (!f.isValid()) return invalid("MP4");
    if (f.hasMP4Tag()) read_mp4(*f.tag(), out);
    out.duration_ms = milliseconds(f.audioProperties());
  } else if (ext == "wav") {
    TagLib::RIFF::WAV::File f(stream);
    if (!f.isValid()) return invalid("WAVE");
    if (f.hasID3v2Tag()) read_id3v2(*f.ID3v2Tag(), out);
    out.duration_ms = milliseconds(f.audioProperties());
  } else if (ext == "ogg" || ext == "opus") {
    std::unique_ptr<TagLib::Ogg::File> f;
    TagLib::Ogg::XiphComment* comment = nullptr;
    // tag() is taken before isValid; the pointer is used only after that check passes and when it
    // is not null.
    if (ext == "ogg") {
      auto vorbis = std::make_unique<TagLib::Ogg::Vorbis::File>(stream);
      comment = vorbis->tag();
      f = std::move(vorbis);
    } else {
      auto opus = std::make_unique<TagLib::Ogg::Opus::File>(stream);
      comment = opus->tag();
      f = std::move(opus);
    }
    if (!f->isValid()) return invalid(ext == "ogg" ? "Ogg Vorbis" : "Ogg Opus");
    if (comment != nullptr) {
      read_xiph(*comment, out);
      // Pictures held in the comment itself come after its text fields.
      add_flac_pictures(comment->pictureList(), out);
    }
    out.duration_ms = milliseconds(f->audioProperties());
  } else if (ext == "flac") {
    TagLib::FLAC::File f(stream, TagLib::ID3v2::FrameFactory::instance());
    if (!f.isValid()) return invalid("FLAC");
    // The file's picture blocks come before the comment's pictures, and both are read only when
    // the file has a Xiph comment.
    if (f.hasXiphComment()) {
      read_xiph(*f.xiphComment(), out);
      add_flac_pictures(f.pictureList(), out);
      add_flac_pictures(f.xiphComment()->pictureList(), out);
    }
    out.duration_ms = milliseconds(f.audioProperties());
  } else {
    // Any other extension, an empty one included, gives a failure rather than an exception.
    out.failure = "TagLib has no file type for ." + ext;
  }
  return out;
}

}  // namespace

PictureDigest digest_of(int type, std::string mime, std::string_view bytes) {
  // 64-bit FNV-1a: each byte is xored into the hash, which is then multiplied by the prime; the
  // size is kept beside the hash, so pictures of different sizes never compare equal.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return {type, std::move(mime), bytes.size(), h};
}

std::string TagRead::text() const {
  // Every failure prints the same line, so two failed reads compare equal whatever their reasons
  // or partial fields.
  if (failure) return "failed\n";
  std::string out = has_tag ? "tag\n" : "no tag\n";
  // A std::map walks fields in the enum's order, not tag order, so only the order of values within
  // a field is compared.
  for (const auto& [field, values] : fields) {
    for (const auto& v : values) out += field_name(field) + " = " + (v ? "\"" + *v + "\"" : "(not text)") + "\n";
  }
  for (const auto& p : pictures) {
    out += "picture " + std::to_string(p.type) + " " + p.mime + " " + std::to_string(p.size) + " bytes #" +
           std::to_string(p.hash) + "\n";
  }
  // The duration closes every text except a failure's.
  return out + "duration " + std::to_string(duration_ms) + " ms\n";
}

namespace {

TagRead read_through(const fs::path& file, TagLib::IOStream* stream) {
  std::string ext = file.extension().string();
  // The dot is dropped and the rest lower-cased: "Song.MP3" gives "mp3", and a file with no
  // extension gives "".
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // Only std::exception is caught; it becomes a failure, so one bad file fails its own comparison
  // instead of the test run.
  try {
    return read(file, ext, stream);
  } catch (const std::exception& e) {
    TagRead out;
    out.failure = std::string("TagLib threw: ") + e.what();
    return out;
  }
}

}  // namespace

TagRead taglib_reads(const fs::path& file) {
  // The second argument opens the stream read-only.
  TagLib::FileStream stream(file.c_str(), true);
  return read_through(file, &stream);
}

TagRead taglib_reads_from_memory(const fs::path& file) {
  // The whole file is read into a string, copied into a ByteVector, and sent through the same
  // read_through path as taglib_reads.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  TagLib::ByteVector data(bytes.data(), static_cast<unsigned int>(bytes.size()));
  TagLib::ByteVectorStream stream(data);
  return read_through(file, &stream);
}

}  // namespace sonavel::testing
