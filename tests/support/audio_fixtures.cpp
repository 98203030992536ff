/*
 * Builds audio and image fixtures for tests. ffmpeg encodes a sine tone or a tiny image once per
 * key into a process-wide temporary folder, and each request copies or reads that template. TagLib
 * then writes tags, raw fields and pictures. Each writer resolves the file's primary tag kind from
 * its lowercased extension and goes to an ID3v2, Xiph, MP4, APE, ID3v1 or RIFF INFO path that
 * opens, edits and saves the file, throwing when a step fails. Byte-level helpers build ID3v2
 * headers and frames, FLAC metadata and zlib streams, and write_sparse lays them out with holes,
 * so files can declare huge sizes without using disk.
 */
#include "support/audio_fixtures.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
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

// Wraps s in single quotes for a POSIX shell. Each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s' and a path with spaces or quotes reaches ffmpeg as
// one argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A process-wide folder of encoded templates, removed at exit.
class TemplateCache {
 public:
  // Runs at static destruction. The error_code overload keeps a failed removal from throwing, and
  // nothing is removed if get was never called.
  ~TemplateCache() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Returns the file stored under key, building it on the first request. The folder is made lazily
  // with mkdtemp, make writes the file, and only then is the key recorded, so a make that throws
  // leaves no entry and the next call retries. The lock is held for the whole call, so concurrent
  // callers for one key wait rather than encode twice.
  fs::path get(const std::string& key, const std::function<void(const fs::path&)>& make, const std::string& ext) {
    std::lock_guard lock(mutex_);
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "sonavel-fixtures-XXXXXX").string();
      if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
      dir_ = pattern;
    }
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    // Names come from the entry count, so t0, t1 and so on stay unique because entries are never
    // removed; ext makes ffmpeg pick the matching container.
    const fs::path file = dir_ / ("t" + std::to_string(files_.size()) + "." + ext);
    make(file);
    files_.emplace(key, file);
    return file;
  }

 private:
  std::mutex mutex_;
  // Empty until the first get; the destructor relies on that to skip removal.
  fs::path dir_;
  // Maps each key to its finished template file; read and written only under mutex_.
  std::map<std::string, fs::path> files_;
};

// A function-local static, so the cache is built on first use and destroyed at exit, which removes
// its folder.
TemplateCache& cache() {
  static TemplateCache instance;
  return instance;
}

// ffmpeg options for each format. wav and flac are resampled to 8000 Hz, the lossy formats get low
// bitrates, and -id3v2_version 0 keeps ffmpeg from writing an ID3v2 tag into mp3. Any other name
// throws, which is how make_audio rejects an unknown extension.
std::string encoder_args(const std::string& format) {
  if (format == "mp3") return "-c:a libmp3lame -b:a 32k -id3v2_version 0 -f mp3";
  if (format == "aac") return "-c:a aac -b:a 32k -f adts";
  if (format == "m4a") return "-c:a aac -b:a 32k -f mp4";
  if (format == "3gp") return "-c:a aac -b:a 32k -f 3gp";
  if (format == "wav") return "-ar 8000 -c:a pcm_s16le -f wav";
  if (format == "ogg") return "-c:a libvorbis -f ogg";
  if (format == "opus") return "-c:a libopus -b:a 16k -f opus";
  if (format == "flac") return "-ar 8000 -c:a flac -f flac";
  if (format == "weba") return "-c:a libopus -b:a 16k -f webm";
  throw std::runtime_error("unknown audio format " + format);
}

// Lowercased extension without its dot: "Song.MP3" gives "mp3", and a name without an extension
// gives "".
std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Turns TagLib's boolean results into exceptions that name the step and the file, e.g. "save
// failed for /tmp/x.flac".
void check(bool ok, const fs::path& file, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed for " + file.string());
}

TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

TagLib::StringList utf8_list(const std::vector<std::string>& values) {
  TagLib::StringList out;
  for (const auto& v : values) out.append(utf8(v));
  return out;
}

// Removes every frame with this id, then adds one UTF-8 frame holding all the values, so two
// artists become a single TPE1 frame with two strings. The tag owns the frame once it is added.
void set_id3v2_text(TagLib::ID3v2::Tag& tag, const char* id, const TagLib::StringList& values) {
  tag.removeFrames(id);
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
  frame->setText(values);
  tag.addFrame(frame);
}

// Only fields that are set are written; unset fields leave the frames already in the tag
// untouched.
void fill_id3v2(TagLib::ID3v2::Tag& tag, const TagValues& v) {
  if (v.title) set_id3v2_text(tag, "TIT2", utf8(*v.title));
  if (v.album) set_id3v2_text(tag, "TALB", utf8(*v.album));
  if (!v.artists.empty()) set_id3v2_text(tag, "TPE1", utf8_list(v.artists));
  if (v.album_artist) set_id3v2_text(tag, "TPE2", utf8(*v.album_artist));
  if (!v.genres.empty()) set_id3v2_text(tag, "TCON", utf8_list(v.genres));
  if (v.date) set_id3v2_text(tag, "TDRC", utf8(*v.date));
  if (v.track) set_id3v2_text(tag, "TRCK", utf8(*v.track));
  if (v.disc) set_id3v2_text(tag, "TPOS", utf8(*v.disc));
  if (v.compilation) set_id3v2_text(tag, "TCMP", utf8(*v.compilation));
}

void fill_xiph(TagLib::Ogg::XiphComment& tag, const TagValues& v) {
  // set replaces all fields under key with one value. set_all removes the key only when values is
  // non-empty, then appends each value as its own field, so two artists give two ARTIST fields.
  const auto set = [&](const char* key, const std::optional<std::string>& value) {
    if (value) tag.addField(key, utf8(*value), true);
  };
  const auto set_all = [&](const char* key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    tag.removeFields(key);
    for (const auto& value : values) tag.addField(key, utf8(value), false);
  };
  set("TITLE", v.title);
  set("ALBUM", v.album);
  set_all("ARTIST", v.artists);
  set("ALBUMARTIST", v.album_artist);
  set_all("GENRE", v.genres);
  set("DATE", v.date);
  set("TRACKNUMBER", v.track);
  set("DISCNUMBER", v.disc);
  set("COMPILATION", v.compilation);
}

// Parses "n/m" into MP4's number pair: "3/12" gives (3, 12), "7" gives (7, 0), and text atoi
// cannot read gives 0.
TagLib::MP4::Item int_pair(const std::string& text) {
  const auto slash = text.find('/');
  const int first = std::atoi(text.substr(0, slash).c_str());
  const int second = slash == std::string::npos ? 0 : std::atoi(text.substr(slash + 1).c_str());
  return TagLib::MP4::Item(first, second);
}

void fill_mp4(TagLib::MP4::Tag& tag, const TagValues& v) {
  // Each set field replaces the item under its key. compilation becomes true only when its text is
  // exactly "1".
  if (v.title) tag.setItem("\251nam", TagLib::StringList(utf8(*v.title)));
  if (v.album) tag.setItem("\251alb", TagLib::StringList(utf8(*v.album)));
  if (!v.artists.empty()) tag.setItem("\251ART", utf8_list(v.artists));
  if (v.album_artist) tag.setItem("aART", TagLib::StringList(utf8(*v.album_artist)));
  if (!v.genres.empty()) tag.setItem("\251gen", utf8_list(v.genres));
  if (v.date) tag.setItem("\251day", TagLib::StringList(utf8(*v.date)));
  if (v.track) tag.setItem("trkn", int_pair(*v.track));
  if (v.disc) tag.setItem("disk", int_pair(*v.disc));
  if (v.compilation) tag.setItem("cpil", TagLib::MP4::Item(*v.compilation == "1"));
}

// Formats without separate fields: the generic TagLib interface.
void fill_generic(TagLib::Tag& tag, const TagValues& v) {
  // The generic interface holds one artist and one genre, so only the first of each is written;
  // album_artist, disc and compilation are dropped.
  if (v.title) tag.setTitle(utf8(*v.title));
  if (v.album) tag.setAlbum(utf8(*v.album));
  if (!v.artists.empty()) tag.setArtist(utf8(v.artists.front()));
  if (!v.genres.empty()) tag.setGenre(utf8(v.genres.front()));
  // atoi reads only the leading digits, so date "2021-05-01" stores year 2021 and track "3/12"
  // stores 3.
  if (v.date) tag.setYear(static_cast<unsigned>(std::atoi(v.date->c_str())));
  if (v.track) tag.setTrack(static_cast<unsigned>(std::atoi(v.track->c_str())));
}

// Maps an extension to its primary tag kind. weba and any unknown extension throw, so every caller
// that resolves Primary rejects those files.
TagKind primary_kind(const std::string& ext) {
  if (ext == "mp3" || ext == "aac" || ext == "wav") return TagKind::ID3v24;
  if (ext == "m4a" || ext == "3gp") return TagKind::MP4;
  if (ext == "ogg" || ext == "opus" || ext == "flac") return TagKind::Xiph;
  throw std::runtime_error("no tag kind for ." + ext);
}

// Edits the Xiph comment of an Ogg or FLAC file and saves it.
void edit_xiph(const fs::path& file, const std::function<void(TagLib::Ogg::XiphComment&)>& edit,
               const std::function<void(TagLib::FLAC::File&)>& flac_edit = {}) {
  // Any extension other than ogg and opus takes the FLAC branch.
  const auto ext = extension_of(file);
  if (ext == "ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    check(f.isValid(), file, "open");
    edit(*f.tag());
    check(f.save(), file, "save");
  } else if (ext == "opus") {
    TagLib::Ogg::Opus::File f(file.c_str());
    check(f.isValid(), file, "open");
    edit(*f.tag());
    check(f.save(), file, "save");
  } else {
    TagLib::FLAC::File f(file.c_str());
    check(f.isValid(), file, "open");
    // xiphComment(true) creates the comment block if the file has none. flac_edit then runs on the
    // same open file, so both edits go into one save.
    edit(*f.xiphComment(true));
    if (flac_edit) flac_edit(f);
    check(f.save(), file, "save");
  }
}

void edit_id3v2(const fs::path& file, const std::function<void(TagLib::ID3v2::Tag&)>& edit,
                TagLib::ID3v2::Version version = TagLib::ID3v2::v4) {
  // wav files keep ID3v2 inside the RIFF container; every other file opens as MPEG, which is also
  // the path raw AAC takes.
  if (extension_of(file) == "wav") {
    TagLib::RIFF::WAV::File f(file.c_str());
    check(f.isValid(), file, "open");
    edit(*f.ID3v2Tag());
    // Saves only the ID3v2 tag, in the requested version; StripNone leaves other tags such as a
    // RIFF INFO chunk in place.
    check(f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, version), file, "save");
    return;
  }
  // MPEG audio and raw AAC: TagLib's MPEG writer puts the tag in front.
  TagLib::MPEG::File f(file.c_str());
  check(f.isValid(), file, "open");
  // ID3v2Tag(true) creates the tag when it is absent, and DoNotDuplicate keeps the save from
  // copying it into other tag types.
  edit(*f.ID3v2Tag(true));
  check(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate), file,
        "save");
}

}  // namespace

void run_command(const std::string& command) {
  // std::system's whole status is compared with 0, so a nonzero exit, a signal or a missing shell
  // all throw with the command text.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

fs::path make_audio_as(const fs::path& dest, const std::string& format, double seconds) {
  // The key pairs the format with the duration's text, so ("a.mp3", "flac", 2.0) and a later
  // ("b.flac", "flac", 2.0) encode once and copy the same template.
  const std::string key = format + "/" + std::to_string(seconds);
  const auto source = cache().get(
      key,
      [&](const fs::path& out) {
        std::ostringstream cmd;
        // -map_metadata -1 drops source metadata and the bitexact flags keep encoder version
        // strings out, so templates start untagged apart from the MP4 case below.
        cmd << "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=" << seconds
            << " -map_metadata -1 -fflags +bitexact -flags:a +bitexact " << encoder_args(format) << " "
            << shell_quote(out.string());
        run_command(cmd.str());
        if (format == "m4a" || format == "3gp") {
          // ffmpeg leaves an encoder item; start without any tag.
          TagLib::MP4::File f(out.c_str());
          f.strip();
        }
      },
      format);
  // Parent folders are created, and the copy overwrites, so each call resets dest to an untagged
  // tone.
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
  fs::copy_file(source, dest, fs::copy_options::overwrite_existing);
  return dest;
}

// The format comes from dest's extension, so "x.FLAC" encodes FLAC and a name without an extension
// throws in encoder_args.
fs::path make_audio(const fs::path& dest, double seconds) { return make_audio_as(dest, extension_of(dest), seconds); }

void write_tags(const fs::path& file, const TagValues& values, TagKind kind) {
  const auto ext = extension_of(file);
  // Primary is resolved from the extension first, so write_tags(f, v) on "a.opus" writes Vorbis
  // comments.
  if (kind == TagKind::Primary) kind = primary_kind(ext);
  switch (kind) {
    case TagKind::ID3v23:
    case TagKind::ID3v24:
      edit_id3v2(file, [&](TagLib::ID3v2::Tag& tag) { fill_id3v2(tag, values); },
                 kind == TagKind::ID3v23 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
      return;
    case TagKind::Xiph:
      // A file that is neither ogg nor opus is opened as FLAC here.
      edit_xiph(file, [&](TagLib::Ogg::XiphComment& tag) { fill_xiph(tag, values); });
      return;
    case TagKind::MP4: {
      TagLib::MP4::File f(file.c_str());
      check(f.isValid(), file, "open");
      fill_mp4(*f.tag(), values);
      check(f.save(), file, "save");
      return;
    }
    case TagKind::ID3v1:
    case TagKind::APE: {
      // ID3v1 and APE go through the MPEG file type whatever the extension. Each save writes only
      // the chosen tag and keeps the others.
      TagLib::MPEG::File f(file.c_str());
      check(f.isValid(), file, "open");
      if (kind == TagKind::ID3v1) {
        fill_generic(*f.ID3v1Tag(true), values);
        check(f.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate),
              file, "save");
      } else {
        fill_generic(*f.APETag(true), values);
        check(f.save(TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate),
              file, "save");
      }
      return;
    }
    case TagKind::RiffInfo: {
      TagLib::RIFF::WAV::File f(file.c_str());
      check(f.isValid(), file, "open");
      // Fills the WAV file's INFO tag; saving with Info writes only that chunk.
      fill_generic(*f.InfoTag(), values);
      check(f.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripNone), file, "save");
      return;
    }
    // primary_kind never returns Primary, so this case is not reached.
    case TagKind::Primary:
      break;
  }
}

void write_raw_fields(const fs::path& file, const std::vector<std::pair<std::string, std::vector<std::string>>>& fields) {
  // Unlike write_tags, nothing is removed first. ID3v2 gains a new frame per field even when that
  // id is already present, and Vorbis comments gain one field per value.
  const auto kind = primary_kind(extension_of(file));
  if (kind == TagKind::ID3v24) {
    edit_id3v2(file, [&](TagLib::ID3v2::Tag& tag) {
      for (const auto& [id, values] : fields) {
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(id.c_str()), TagLib::String::UTF8);
        frame->setText(utf8_list(values));
        tag.addFrame(frame);
      }
    });
  } else if (kind == TagKind::Xiph) {
    edit_xiph(file, [&](TagLib::Ogg::XiphComment& tag) {
      for (const auto& [key, values] : fields) {
        for (const auto& value : values) tag.addField(key, utf8(value), false);
      }
    });
  } else {
    // Only MP4 files reach this branch, since primary_kind throws for every extension outside the
    // three kinds.
    TagLib::MP4::File f(file.c_str());
    check(f.isValid(), file, "open");
    for (const auto& [key, values] : fields) f.tag()->setItem(TagLib::String(key), utf8_list(values));  // MP4 keys are Latin-1
    check(f.save(), file, "save");
  }
}

// Each branch adds to what the file already holds, except MP4, where the covr item is set to the
// new list and so replaces any earlier covers.
void add_pictures(const fs::path& file, const std::vector<PictureSpec>& pictures) {
  const auto ext = extension_of(file);
  const auto kind = primary_kind(ext);
  // Copies the string's bytes, zero bytes included, into a ByteVector with an explicit length.
  const auto bytes = [](const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); };
  // Heap-allocated because the FLAC file and the Xiph comment take ownership of pictures passed to
  // addPicture.
  const auto flac_picture = [&](const PictureSpec& p) {
    auto* pic = new TagLib::FLAC::Picture;
    // The int is cast without a range check, so any value reaches the tag as written.
    pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
    pic->setMimeType(p.mime);
    pic->setData(bytes(p.data));
    return pic;
  };
  if (kind == TagKind::ID3v24) {
    edit_id3v2(file, [&](TagLib::ID3v2::Tag& tag) {
      for (const auto& p : pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
        frame->setMimeType(p.mime);
        frame->setPicture(bytes(p.data));
        tag.addFrame(frame);
      }
    });
  } else if (kind == TagKind::Xiph && ext == "flac") {
    // FLAC pictures are metadata blocks of the file itself, so the comment edit does nothing and
    // the pictures are added in flac_edit. Ogg files carry them inside the Xiph comment instead
    // (next branch).
    edit_xiph(file, [](TagLib::Ogg::XiphComment&) {},
              [&](TagLib::FLAC::File& f) {
                for (const auto& p : pictures) f.addPicture(flac_picture(p));
              });
  } else if (kind == TagKind::Xiph) {
    edit_xiph(file, [&](TagLib::Ogg::XiphComment& tag) {
      for (const auto& p : pictures) tag.addPicture(flac_picture(p));
    });
  } else {
    TagLib::MP4::File f(file.c_str());
    check(f.isValid(), file, "open");
    TagLib::MP4::CoverArtList list;
    for (const auto& p : pictures) {
      // A MIME type other than the four listed leaves the cover format Unknown.
      auto format = TagLib::MP4::CoverArt::Unknown;
      if (p.mime == "image/jpeg") format = TagLib::MP4::CoverArt::JPEG;
      if (p.mime == "image/png") format = TagLib::MP4::CoverArt::PNG;
      if (p.mime == "image/bmp") format = TagLib::MP4::CoverArt::BMP;
      if (p.mime == "image/gif") format = TagLib::MP4::CoverArt::GIF;
      list.append(TagLib::MP4::CoverArt(format, bytes(p.data)));
    }
    f.tag()->setItem("covr", list);
    check(f.save(), file, "save");
  }
}

// Cached like audio, under "image/" plus the format; the format is also the output extension
// ffmpeg uses to choose the image encoder, so an unsupported name fails in run_command. The file
// is read whole, as binary, into the returned string.
std::string make_image(const std::string& format) {
  const auto file = cache().get(
      "image/" + format,
      [&](const fs::path& out) {
        run_command("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=4x4:d=1 -frames:v 1 " +
                    shell_quote(out.string()));
      },
      format);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace sonavel::testing

namespace sonavel::testing {

void write_sparse(const fs::path& dest, const std::vector<SparsePiece>& pieces, const fs::path& tail) {
  std::string tail_bytes;
  if (!tail.empty()) {
    std::ifstream in(tail, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    tail_bytes = ss.str();
  }
  {
    // Truncates or creates dest before any piece is written, because the in/out fstream used by
    // append cannot create a file.
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + dest.string());
  }
  // end is the logical length so far. append writes at end even when the file reaches that size
  // only through resize_file.
  std::uint64_t end = 0;
  auto append = [&](const std::string& bytes) {
    std::fstream out(dest, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(end));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    end += bytes.size();
  };
  for (const auto& piece : pieces) {
    append(piece.bytes);
    // Extending with resize_file leaves a hole that reads as zeros. Pieces {"abc", 5} with tail
    // "de" give "abc", five zero bytes, then "de": length 10.
    end += piece.hole;
    fs::resize_file(dest, end);  // the hole takes no disk
  }
  // An empty tail path leaves tail_bytes empty, so this writes nothing.
  append(tail_bytes);
}

// Lays out "ID3", the major version, revision 0 and flags, then the size as four 7-bit groups,
// high first. Size 257 gives 00 00 02 01.
std::string id3_tag_header(int version, unsigned char flags, std::uint32_t size) {
  std::string h = {'I', 'D', '3', static_cast<char>(version), 0, static_cast<char>(flags)};
  for (int i = 3; i >= 0; --i) h += static_cast<char>((size >> (7 * i)) & 0x7F);
  return h;
}

std::string id3_frame(std::string_view id, std::string_view body, int version, std::uint32_t declared) {
  // A nonzero declared replaces the real body size, so a frame can claim more bytes than it
  // carries.
  const std::uint32_t size = declared != 0 ? declared : static_cast<std::uint32_t>(body.size());
  std::string f(id);
  // v2 writes a 3-byte size and no flags. v3 writes a plain big-endian 4-byte size and v4 a
  // syncsafe one, each followed by two zero flag bytes. A body of 200 bytes gives 00 00 00 C8 in
  // v3 and 00 00 01 48 in v4.
  for (int i = version < 3 ? 2 : 3; i >= 0; --i) {
    f += static_cast<char>(version >= 4 ? (size >> (7 * i)) & 0x7F : (size >> (8 * i)) & 0xFF);
  }
  if (version >= 3) f += std::string(2, '\0');
  f += body;
  return f;
}

std::string flac_metadata(const fs::path& flac) {
  std::ifstream in(flac, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  // Starts past the 4-byte "fLaC" marker. Each block header is one byte holding the last flag and
  // the type, then a 24-bit big-endian length, so offset advances by 4 plus that length.
  std::size_t offset = 4;
  // If no block is flagged last, the loop stops once fewer than 4 bytes remain, and substr then
  // returns the whole file.
  while (offset + 4 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    const bool last = (b(0) & 0x80) != 0;
    // Clears the last-block bit in the copy so more blocks can follow the returned bytes.
    if (last) bytes[offset] = static_cast<char>(b(0) & 0x7F);
    offset += 4 + ((b(1) << 16) | (b(2) << 8) | b(3));
    if (last) break;
  }
  return bytes.substr(0, offset);
}

}  // namespace sonavel::testing

namespace sonavel::testing {

fs::path make_sparse_flac(const fs::path& dest, const std::string& title) {
  // The plain tone is written beside dest, named after dest plus ".plain.flac". It is tagged,
  // split into metadata and audio, and removed once dest is built.
  const auto flac = make_audio(dest.parent_path() / (dest.filename().string() + ".plain.flac"), 2.0);
  write_tags(flac, {.title = title});
  std::ifstream in(flac, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  const std::string meta = flac_metadata(flac);
  std::vector<SparsePiece> pieces{{meta}};
  for (int i = 0; i < 64; ++i) {
    // Each piece is a block header of type 6 (picture) declaring 0xFFFFFF bytes, followed by a
    // hole of that same size. Only the 64th sets the last-block bit (0x86), restoring the flag
    // flac_metadata cleared. 64 × 16,777,215 bytes is just under 1 GiB.
    const char flag = i == 63 ? static_cast<char>(0x86) : 6;
    pieces.push_back({std::string{flag, '\xFF', '\xFF', '\xFF'}, 0xFFFFFF});
  }
  // The audio frames follow, starting where the metadata ended.
  pieces.push_back({bytes.substr(meta.size())});
  write_sparse(dest, pieces);
  fs::remove(flac);
  return dest;
}

fs::path make_sparse_id3(const fs::path& dest, const std::string& title, std::uint32_t declared, int version,
                         unsigned char flags) {
  const auto mp3 = make_audio(dest.parent_path() / (dest.filename().string() + ".plain.mp3"), 2.0);
  // The frame body is the ID3v2 text-encoding byte followed by the title. Version 2 uses the
  // three-letter id.
  const std::string frame = id3_frame(version < 3 ? "TT2" : "TIT2", "\x03" + title, version);
  // The hole is declared minus the frame size, so the header's declared size covers the frame plus
  // the zeros. For example, declared 1000 with title "x" in v4 gives a 12-byte frame and 988
  // zeros. The untagged mp3 follows as the tail.
  write_sparse(dest, {{id3_tag_header(version, flags, declared) + frame, declared - frame.size()}}, mp3);
  fs::remove(mp3);
  return dest;
}

}  // namespace sonavel::testing

#include <zlib.h>

namespace sonavel::testing {

namespace {

// next supplies each input piece and sets left; a left of 0 marks that piece as final and switches
// to Z_FINISH. Output is drained in 64 KiB rounds until deflate leaves space in the buffer, so all
// input is consumed before next is called again.
std::string deflate_pieces(const std::function<std::string_view(std::uint64_t&)>& next) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  char buf[65536];
  for (std::uint64_t left = 1;;) {
    const auto piece = next(left);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    // The loop ends only once Z_FINISH returns Z_STREAM_END; otherwise next is asked for another
    // piece.
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string deflated_zeros(std::uint64_t n, std::string_view prefix) {
  // One shared 1 MiB block of zeros feeds every piece, so memory stays the same whatever n is.
  static const std::string zeros(1 << 20, '\0');
  return deflate_pieces([&](std::uint64_t& left) {
    // The prefix goes first, with left set to 1 so the stream is not finished; exchange empties
    // prefix for the later calls.
    if (!prefix.empty()) {
      left = 1;
      return std::exchange(prefix, std::string_view());
    }
    // n of 2.5 MiB gives pieces of 1 MiB, 1 MiB and 0.5 MiB, the last with left 0. n of 0 gives
    // one empty, final piece.
    const std::uint64_t take = std::min<std::uint64_t>(n, zeros.size());
    n -= take;
    left = n;
    return std::string_view(zeros.data(), static_cast<std::size_t>(take));
  });
}

std::string deflated(std::string_view bytes) {
  bool given = false;
  return deflate_pieces([&](std::uint64_t& left) {
    // The only piece is final. If zlib needs another call, an empty view is returned.
    left = 0;
    if (given) return std::string_view();
    given = true;
    return bytes;
  });
}

// FF E0 becomes FF 00 E0; every 0xFF gains a zero, whatever follows it.
std::string unsynchronised(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += c;
    if (c == '\xFF') out += '\0';
  }
  return out;
}

std::string id3_compressed_frame(std::string_view id, std::string_view stream, std::uint32_t inflated_size,
                                 int version, unsigned char frame_flags) {
  std::string size_bytes;
  // The inflated size is syncsafe for v4 and plain big-endian for v3, and it becomes the first
  // four bytes of the body.
  for (int i = 3; i >= 0; --i) {
    size_bytes += static_cast<char>(version >= 4 ? (inflated_size >> (7 * i)) & 0x7F : (inflated_size >> (8 * i)) & 0xFF);
  }
  std::string f = id3_frame(id, size_bytes + std::string(stream), version);
  // Byte 9 is the frame's second flag byte. v4 sets compression (0x08) and data-length indicator
  // (0x01), while v3 sets compression (0x80). The 10-byte header this indexes exists only for
  // versions 3 and 4.
  f[9] = static_cast<char>((version >= 4 ? 0x08 | 0x01 : 0x80) | frame_flags);
  return f;
}

}  // namespace sonavel::testing
