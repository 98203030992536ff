/*
 * Builds WAV files of many chunk layouts for tests. wav_parts makes real fmt and data bodies once
 * with sox and an INFO list with TagLib, and id3v2_tag builds ID3v2 tags. random_wav_shape draws a
 * chunk layout from those parts with a seeded generator, and riff_wave writes the chunk list out
 * as a RIFF file. The 8-bit and 24-bit data are odd in length so that pad bytes matter; the 16-bit
 * data is even.
 */
#include "support/wav_shapes.hpp"

#include <map>
#include <stdexcept>

#include <taglib/attachedpictureframe.h>
#include <taglib/infotag.h>
#include <taglib/textidentificationframe.h>

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::testing {

namespace {

// The bodies of a WAV file's chunks by name (the first of each), as a writer left them.
std::map<std::string, std::string> chunks_of(const std::string& riff) {
  std::map<std::string, std::string> out;
  // Chunks start after the 12-byte RIFF header, and an odd body is followed by a pad byte, so the
  // next chunk starts one byte further on. emplace keeps the first chunk of each name.
  for (std::size_t at = 12; at + 8 <= riff.size();) {
    const std::uint32_t size = le32_at(riff, at + 4);
    out.emplace(riff.substr(at, 4), riff.substr(at + 8, size));
    at += 8 + size + (size & 1);
  }
  return out;
}

// The `fmt ` and `data` bodies of a tone written by sox with `format` (its options).
std::pair<std::string, std::string> tone(const TempDir& dir, const std::string& format) {
  const auto file = dir / "tone.wav";
  // 8001 samples on one channel: an 8-bit body of 8001 bytes and a 24-bit one of 24003, both odd.
  run_command("sox -V1 -r 8000 -n -r 8000 -c 1 " + format + " " + file.string() + " synth 8001s sine 440");
  auto chunks = chunks_of(read_file(file));
  if (!chunks.count("fmt ") || !chunks.count("data")) throw std::runtime_error("sox wrote no fmt or data chunk");
  return {chunks["fmt "], chunks["data"]};
}

std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

}  // namespace

std::string riff_wave(const std::vector<WavChunk>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) {
    body += c.name + le32(static_cast<std::uint32_t>(c.body.size())) + c.body;
    // The pad byte goes only after an odd body whose chunk asks for it, and the RIFF size then
    // counts it.
    if (c.body.size() % 2 == 1 && c.pad) body += '\0';
  }
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

const WavParts& wav_parts() {
  static const WavParts parts = [] {
    TempDir dir;
    WavParts p;
    std::tie(p.fmt8, p.data8) = tone(dir, "-b 8 -e unsigned-integer");
    std::tie(p.fmt24, p.data24) = tone(dir, "-b 24 -e signed-integer");
    std::tie(p.fmt16, p.data16) = tone(dir, "-b 16 -e signed-integer");
    // 16002 bytes are cut to 8000 samples, so the 16-bit data chunk is even.
    p.data16.resize(16000);  // 8000 samples: even
    TagLib::RIFF::Info::Tag info;
    info.setTitle("Info title");
    info.setArtist("Info artist");
    p.info = bytes_of(info.render());
    // Shapes need odd chunks to test pad bytes, so an even tone is an error.
    if (p.data8.size() % 2 != 1 || p.data24.size() % 2 != 1) throw std::runtime_error("sox wrote an even mono tone");
    return p;
  }();
  return parts;
}

std::string id3v2_tag(const std::string& title, std::size_t picture, std::size_t padding) {
  const auto text = [](const char* id, const std::string& value) {
    TagLib::ID3v2::TextIdentificationFrame frame(id, TagLib::String::UTF8);
    frame.setText(TagLib::String(value, TagLib::String::UTF8));
    return bytes_of(frame.render());
  };
  std::string frames = text("TIT2", title) + text("TPE1", "Artist") + text("TALB", "Album");
  if (picture > 0) {
    TagLib::ID3v2::AttachedPictureFrame frame;
    frame.setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame.setMimeType("image/jpeg");
    std::string data = make_image("jpg");
    // The picture is cut, or filled with 'j', to exactly `picture` bytes.
    data.resize(picture, 'j');
    frame.setPicture(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
    frames += bytes_of(frame.render());
  }
  frames += std::string(padding, '\0');
  return id3_tag_header(4, 0, static_cast<std::uint32_t>(frames.size())) + frames;
}

WavShape random_wav_shape(std::mt19937& rng) {
  const auto& p = wav_parts();
  // True about once in `one_in` draws. Every draw moves the generator, so one seed gives the same
  // shape only while the calls stay in this order.
  const auto chance = [&](int one_in) { return rng() % static_cast<unsigned>(one_in) == 0; };
  WavShape shape;
  const int format = static_cast<int>(rng() % 3);
  const std::string& fmt = format == 0 ? p.fmt8 : format == 1 ? p.fmt24 : p.fmt16;
  const std::string& data = format == 0 ? p.data8 : format == 1 ? p.data24 : p.data16;
  const bool writer_pads = chance(2);  // what this writer does after an odd chunk
  const auto add = [&](std::string name, std::string body) {
    const bool odd = body.size() % 2 == 1;
    // When the writer pads, chance is not called, so the number of draws depends on writer_pads.
    const bool pad = writer_pads || chance(5);
    shape.name += name + "(" + std::to_string(body.size()) + (odd ? pad ? ",padded" : ",unpadded" : "") + ") ";
    shape.chunks.push_back({std::move(name), std::move(body), pad});
  };
  const auto unknown = [&] {
    static const char* names[] = {"JUNK", "bext", "PEAK", "cue "};
    add(names[rng() % 4], std::string(rng() % 40, 'u'));
  };
  const auto id3 = [&](const std::string& title) {
    // Tags of many sizes: the pictures and padding writers leave.
    const std::size_t picture = chance(3) ? 0 : 1 + rng() % 5000;
    add(chance(3) ? "ID3 " : "id3 ", id3v2_tag(title, picture, rng() % 300));
  };
  // Empty data, fmt or fact chunks may come before the real fmt.
  if (chance(5)) add("data", "");
  if (chance(5)) add("fmt ", "");
  if (chance(8)) add("fact", "");
  if (chance(3)) add("LIST", p.info);
  if (chance(3)) unknown();
  add("fmt ", fmt);
  // A fact chunk's sample count: 8000 for the cut 16-bit data, 8001 otherwise.
  if (chance(3)) add("fact", le32(static_cast<std::uint32_t>(format == 2 ? 8000 : 8001)));
  if (chance(4)) unknown();
  // The ID3 chunk comes before the data about one time in four, and after it otherwise.
  const bool tag_first = chance(4);
  if (tag_first) id3("Wave");
  add("data", data);
  // A second, shorter data chunk or a second fmt may follow the real data.
  if (chance(6)) add("data", data.substr(0, 1001));
  if (chance(6)) add("fmt ", p.fmt16);
  if (chance(4)) unknown();
  if (!tag_first) id3("Wave");
  if (chance(6)) id3("Second");
  if (chance(3)) add("LIST", p.info);
  if (chance(4)) unknown();
  return shape;
}

}  // namespace sonavel::testing
