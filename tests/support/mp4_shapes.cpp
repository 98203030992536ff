/*
 * Builds randomized MP4 and 3GP files for parser tests and edits them at the atom level. base
 * makes each kind of source file once with ffmpeg and caches its bytes. random_mp4_shape writes
 * one to a temporary file, fills its tag with a random mix of items through TagLib, parses the
 * saved bytes into an Atom tree, inserts free or skip atoms at random places, renders the tree
 * back and may alter bytes inside ilst. render_atoms keeps the sample data reachable when the tree
 * grows or shrinks, by shifting every stco and co64 chunk offset by how far mdat's data moved.
 * Each change is appended to the shape's name, so a failing case tells what it holds.
 */
#include "support/mp4_shapes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include <taglib/mp4file.h>

#include "support/audio_fixtures.hpp"
#include "support/bytes.hpp"
#include "support/temp_dir.hpp"

namespace sonavel::testing {

namespace {

bool is_container(const std::string& type, const std::string& parent) {
  // Only these types, and children of ilst, are parsed into children; any other atom keeps its
  // body as raw data.
  static const char* containers[] = {"moov", "trak", "mdia", "minf", "stbl", "udta", "meta", "ilst", "edts", "dinf"};
  // The items of an `ilst` hold atoms (`data`, `mean`, `name`) too.
  return parent == "ilst" || std::find(std::begin(containers), std::end(containers), type) != std::end(containers);
}

std::vector<Atom> parse_range(const std::string& b, std::size_t from, std::size_t to, const std::string& parent) {
  std::vector<Atom> out;
  // Walks sibling atoms by their 32-bit sizes; fewer than 8 bytes left at the end of the range are
  // dropped. Sizes 0 and 1, which mean "to the end" and "64-bit size", are rejected by the size <
  // 8 check.
  while (from + 8 <= to) {
    const std::uint32_t size = be32_at(b, from);
    if (size < 8 || from + size > to) throw std::runtime_error("an MP4 atom's size does not fit at " + std::to_string(from));
    Atom a;
    a.type = b.substr(from + 4, 4);
    std::size_t body = from + 8;
    if (is_container(a.type, parent)) {
      a.container = true;
      // meta has 4 bytes of version and flags before its children; they are kept in head so render
      // writes them back.
      if (a.type == "meta") {
        a.head = b.substr(body, 4);
        body += 4;
      }
      a.children = parse_range(b, body, from + size, a.type);
    } else {
      a.data = b.substr(body, from + size - body);
    }
    out.push_back(std::move(a));
    from += size;
  }
  return out;
}

std::string render(const std::vector<Atom>& atoms) {
  std::string out;
  for (const auto& a : atoms) {
    // Sizes are recomputed from the contents, so edited children or data need no manual size
    // fixes; e.g. a leaf with 12 data bytes is written with size 20.
    const std::string body = a.container ? a.head + render(a.children) : a.data;
    out += be32(static_cast<std::uint32_t>(body.size() + 8)) + a.type + body;
  }
  return out;
}

// Where the `mdat` atom's data begins in a rendered file.
std::size_t mdat_offset(const std::vector<Atom>& atoms) {
  std::size_t at = 0;
  for (const auto& a : atoms) {
    // The sum of the rendered sizes of the top-level atoms before mdat, plus its own 8-byte
    // header; 0 when there is no top-level mdat.
    if (a.type == "mdat") return at + 8;
    at += render({a}).size();
  }
  return 0;
}

void each_atom(std::vector<Atom>& atoms, const std::function<void(Atom&)>& f) {
  for (auto& a : atoms) {
    f(a);
    each_atom(a.children, f);
  }
}

// The audio of each kind of base file, made by ffmpeg once per process.
const std::string& base(const std::string& kind) {
  // The mutex serializes callers, and the returned reference stays valid because std::map never
  // moves its nodes.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mutex);
  if (auto it = made.find(kind); it != made.end()) return it->second;
  TempDir dir;
  const auto plain = make_audio(dir / (kind == "3gp" ? "a.3gp" : "a.m4a"), 1.0);
  const auto out = dir / ("out." + plain.extension().string().substr(1));
  std::string cmd = "ffmpeg -nostdin -v error -y -i " + plain.string();
  if (kind == "m4a faststart") cmd += " -c copy -movflags +faststart " + out.string();
  if (kind == "m4a chapters") {
    dir.write("chapters.txt", ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                              "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n");
    cmd += " -i " + (dir / "chapters.txt").string() + " -map 0 -map_chapters 1 -c copy " + out.string();
  }
  // The plain kinds use make_audio's output as it is; the others are remuxed by ffmpeg, which
  // copies the streams.
  if (kind == "m4a" || kind == "3gp") {
    made[kind] = read_file(plain);
  } else {
    run_command(cmd);
    made[kind] = read_file(out);
  }
  return made[kind];
}

TagLib::ByteVector bytes_of(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }

}  // namespace

// Writes `depth` nested headers with no bodies: header k declares 8*(depth-k) bytes, exactly
// itself plus every header after it. E.g. depth 3 with names {"moov"} gives sizes 24, 16, 8. Names
// repeat cyclically, so `names` must not be empty.
std::string nested(int depth, const std::vector<std::string>& names) {
  std::string out;
  out.reserve(8 * static_cast<std::size_t>(depth));
  for (int k = 0; k < depth; ++k) out += be32(8 * static_cast<std::uint32_t>(depth - k)) + names[static_cast<std::size_t>(k) % names.size()];
  return out;
}

std::vector<Atom> parse_atoms(const std::string& bytes) { return parse_range(bytes, 0, bytes.size(), ""); }

std::string render_atoms(const std::vector<Atom>& atoms, const std::string& original) {
  auto copy = atoms;
  // E.g. a 40-byte free atom inserted before mdat makes moved 40, and a chunk offset of 1000
  // becomes 1040.
  const std::int64_t moved = static_cast<std::int64_t>(mdat_offset(copy)) -
                             static_cast<std::int64_t>(mdat_offset(parse_atoms(original)));
  if (moved != 0) {
    each_atom(copy, [&](Atom& a) {
      const bool wide = a.type == "co64";
      if ((a.type != "stco" && !wide) || a.data.size() < 8) return;
      const std::uint32_t n = be32_at(a.data, 4);
      for (std::uint32_t i = 0; i < n; ++i) {
        // stco holds 4-byte entries and co64 holds 8-byte entries, both after 8 bytes of version,
        // flags and count.
        const std::size_t at = 8 + i * (wide ? 8 : 4) + (wide ? 4 : 0);  // a co64 entry's low word
        // Stops early when the count claims more entries than the data holds.
        if (at + 4 > a.data.size()) break;
        // The sum is cast back to 32 bits, which wraps modulo 2^32, so a negative move subtracts
        // as intended.
        a.data.replace(at, 4, be32(static_cast<std::uint32_t>(be32_at(a.data, at) + moved)));
      }
    });
  }
  return render(copy);
}

Mp4Shape random_mp4_shape(std::mt19937& rng) {
  // True with a chance of about one in `one_in`.
  const auto chance = [&](int one_in) { return rng() % static_cast<unsigned>(one_in) == 0; };
  static const char* kinds[] = {"m4a", "m4a faststart", "m4a chapters", "3gp"};
  const std::string kind = kinds[rng() % 4];
  Mp4Shape shape{kind, kind == "3gp" ? "3gp" : "m4a", {}};
  TempDir dir;
  const auto file = dir.write("shape." + shape.extension, base(kind));
  {
    TagLib::MP4::File f(file.c_str());
    if (!f.isValid()) throw std::runtime_error("TagLib finds no MP4 in " + kind);
    auto& tag = *f.tag();
    const auto text = [](std::initializer_list<const char*> values) {
      TagLib::StringList out;
      for (const char* v : values) out.append(TagLib::String(v, TagLib::String::UTF8));
      return out;
    };
    tag.setItem("\251nam", text({"MP4 title"}));
    tag.setItem("\251ART", chance(3) ? text({"Artist", "Second artist"}) : text({"Artist"}));
    tag.setItem("\251alb", text({"Album"}));
    if (chance(2)) tag.setItem("aART", text({"Album artist"}));
    if (chance(2)) tag.setItem("\251gen", text({"Rock"}));
    if (chance(3)) tag.setItem("gnre", TagLib::MP4::Item(static_cast<int>(1 + rng() % 100)));
    if (chance(2)) tag.setItem("\251day", text({chance(2) ? "2001-05-17T10:20:30Z" : "1999"}));
    tag.setItem("trkn", TagLib::MP4::Item(static_cast<int>(rng() % 4), static_cast<int>(rng() % 13)));
    if (chance(2)) tag.setItem("disk", TagLib::MP4::Item(static_cast<int>(rng() % 3), static_cast<int>(rng() % 3)));
    if (chance(2)) tag.setItem("cpil", TagLib::MP4::Item(chance(2)));
    if (chance(3)) tag.setItem("tmpo", TagLib::MP4::Item(120));
    if (chance(2)) tag.setItem("\251too", text({"Encoder"}));
    // Uses the first n freeform names in order, where n is 0 to 3.
    for (unsigned i = 0, n = rng() % 4; i < n; ++i) {
      static const char* names[] = {"MusicBrainz Track Id", "ALBUMARTIST", "replaygain_track_gain", "BARCODE"};
      tag.setItem(TagLib::String("----:com.apple.iTunes:") + names[i], text({"freeform value"}));
    }
    if (chance(2)) {
      TagLib::MP4::CoverArtList covers;
      for (unsigned i = 0, n = 1 + rng() % 2; i < n; ++i) {
        const bool png = chance(2);
        std::string data = make_image(png ? "png" : "jpg");
        // Pads each image with up to 19,999 extra bytes so covers vary in size.
        data.resize(data.size() + rng() % 20'000, 'c');
        covers.append(TagLib::MP4::CoverArt(png ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG, bytes_of(data)));
      }
      tag.setItem("covr", covers);
    }
    if (!f.save()) throw std::runtime_error("TagLib could not save " + kind);
  }
  const std::string tagged = read_file(file);
  auto atoms = parse_atoms(tagged);
  shape.name += ", tagged";
  // `free` and `skip` atoms where writers leave them: at the top, in `moov`, `udta`, `meta`.
  const auto spare = [&] {
    Atom a;
    a.type = chance(2) ? "free" : "skip";
    a.data = std::string(rng() % 64, '\0');
    return a;
  };
  const auto insert_into = [&](std::vector<Atom>& list, const std::string& where) {
    // Any position, from before the first atom to after the last.
    const std::size_t at = rng() % (list.size() + 1);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), spare());
    shape.name += ", free atom in " + where;
  };
  if (chance(2)) insert_into(atoms, "the top");
  each_atom(atoms, [&](Atom& a) {
    if ((a.type == "moov" || a.type == "udta") && chance(3)) insert_into(a.children, a.type);
  });
  each_atom(atoms, [&](Atom& a) {
    // After `hdlr`, TagLib finds `ilst` by its name.
    if (a.type == "meta" && chance(3) && !a.children.empty()) {
      a.children.insert(a.children.begin() + 1, spare());
      shape.name += ", free atom in meta";
    }
  });
  // Atoms added in moov move mdat only when moov comes first, as in the faststart kind; a free
  // atom at the top moves it whenever it lands before mdat, and render_atoms corrects the offsets
  // in every such case.
  std::string bytes = render_atoms(atoms, tagged);
  if (chance(3)) {
    // Bytes of the items changed in place, as the ID3v2 shapes are.
    const auto ilst = bytes.find("ilst");
    if (ilst != std::string::npos && ilst >= 4) {
      // size is the body length, the atom size minus its 8-byte header.
      const std::size_t from = ilst + 4, size = be32_at(bytes, ilst - 4) - 8;
      for (unsigned m = 0, n = 1 + rng() % 3; m < n && size > 0; ++m) {
        const std::size_t at = from + rng() % size;
        // Either a random byte or one flipped bit; up to 3 changes, which may hit the same byte.
        bytes[at] = chance(2) ? static_cast<char>(rng()) : static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
      }
      shape.name += ", bytes of ilst changed";
    }
  }
  shape.bytes = std::move(bytes);
  return shape;
}

}  // namespace sonavel::testing
