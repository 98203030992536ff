#pragma once
// MP4 (M4A, 3GP) files of the shapes writers leave: the metadata atoms nested where
// they usually are, `ilst` items of several kinds (text, number pairs, flags,
// iTunes-style `----` items, JPEG and PNG covers), `free` and `skip` atoms here and
// there, the `moov` before or after the `mdat`, chapters. ffmpeg makes the audio (and
// the chapters), TagLib writes the items; a shape may then have atoms added or bytes
// of its items changed.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sonavel::testing {

struct Mp4Shape {
  std::string name;
  std::string extension;  // "m4a" or "3gp"
  std::string bytes;
};

Mp4Shape random_mp4_shape(std::mt19937& rng);

// An MP4 file as a tree of atoms, for changing its layout: containers hold their
// children, other atoms their bytes.
struct Atom {
  std::string type;
  std::string head;  // what a container holds before its children (`meta`'s version and flags)
  std::string data;  // a leaf's bytes
  std::vector<Atom> children;
  bool container = false;
};
// The atoms of `bytes` (throws when they do not parse); 64-bit sizes are not handled.
std::vector<Atom> parse_atoms(const std::string& bytes);
// The file again, sizes counted anew; chunk offsets (`stco`, `co64`) are moved by how
// far the `mdat` moved.
std::string render_atoms(const std::vector<Atom>& atoms, const std::string& original);

// `depth` atoms named in turn by `names`, each holding the next.
std::string nested(int depth, const std::vector<std::string>& names);

}  // namespace sonavel::testing
