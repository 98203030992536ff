#include "libs/track/tags/mp4_view.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/track/tags/bytes.hpp"
#include "libs/track/tags/taglib_mirror.hpp"
#include "shell/asset_scope.hpp"

namespace sonavel::track::tags {

static_assert(kTagLibIs1_13,
              "mp4_view.cpp takes the decisions of TagLib 1.13's MP4 reading (mp4atom.cpp, mp4file.cpp, "
              "mp4tag.cpp, mp4properties.cpp): read them again for this TagLib");

namespace {

using namespace std::string_view_literals;

// What TagLib reads of a track's `hdlr` (the handler type at 16) and `mdhd` (a version
// 1 header's duration ends at 40, and TagLib wants 44 bytes of it).
constexpr long HDLR_READ = 20;
constexpr long MDHD_READ = 44;

bool is_container(std::string_view name) {
  static constexpr std::array names = {"moov"sv, "udta"sv, "mdia"sv, "meta"sv, "ilst"sv, "stbl"sv,
                                       "minf"sv, "moof"sv, "traf"sv, "trak"sv, "stsd"sv};
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string atom_header(long size, std::string_view name) {
  return store_be32(static_cast<std::uint32_t>(size)) + std::string(name);
}

// The items the program maps (kMp4TextKeys and the others in mp4_view.hpp), and how
// TagLib reads each (MP4::Tag's constructor).
enum class Kind {
  Text,   // parseText: every `data` atom of type 1 is a value
  First,  // parseIntPair, parseBool: the first `data` atom is the value
  Genre,  // parseGnre: the first `data` atom, an ID3v1 genre number past 0, is "\251gen"
  Cover,  // parseCovr: every `data` atom of an image type is a picture
};
struct Mapped {
  std::string_view name;
  int key;  // the item TagLib files it under: "gnre" shares "\251gen"'s
  Kind kind;
};
constexpr int KEYS = static_cast<int>(std::size(kMp4TextKeys) + std::size(kMp4PairKeys)) + 2;
constexpr auto MAPPED = [] {
  std::array<Mapped, KEYS + 1> mapped{};
  int key = 0;
  for (const auto& text : kMp4TextKeys) {
    mapped[key] = {text.name, key, Kind::Text};
    ++key;
  }
  for (const auto& pair : kMp4PairKeys) {
    mapped[key] = {pair.name, key, Kind::First};
    ++key;
  }
  mapped[key] = {kMp4CompilationItem, key, Kind::First};
  ++key;
  mapped[key] = {kMp4CoverItem, key, Kind::Cover};
  ++key;
  for (int i = 0; i < KEYS; ++i) {
    if (mapped[i].name == "\251gen"sv) mapped[KEYS] = {"gnre"sv, mapped[i].key, Kind::Genre};
  }
  return mapped;
}();
static_assert(MAPPED[KEYS].kind == Kind::Genre, "\"gnre\" is filed under the genre's text item, which is mapped");

// An item as TagLib is shown it: its name, and a `data` atom for each value it takes.
struct Item {
  std::string name;
  struct Value {
    std::uint32_t type;
    long offset, length;  // in the file
  };
  std::vector<Value> values;
};

enum class Outcome { Done, Invalid, TooDeep, TooMany };

// Where an atom stands for the program: the first `moov` at the top and the atoms
// TagLib finds in it (MP4::Atom::find takes the first child of each name).
enum class Role : unsigned char { Top, Other, Moov, Trak, Mdia, Udta, Meta, Ilst };

// TagLib's walk (MP4::Atoms and MP4::Atom's constructor): one position in the file,
// an atom read at it, a container's children read while the position is before the
// container's end, a leaf left by seeking to its end. A container's end is not sought:
// the position stays where its last child left it.
class AtomWalk {
 public:
  AtomWalk(SourceFile& file, bool pictures) : file_(file), size_(file.size()), pictures_(pictures) {}

  Outcome run() {
    long cursor = 0;
    for (;;) {
      if (open_.empty()) {
        if (cursor > size_ - 8) return Outcome::Done;
      } else if (cursor >= open_.back().end) {
        close(open_.back().role);
        open_.pop_back();
        continue;
      }
      if (++parts_ > MAX_ATOMS) return Outcome::TooMany;
      const long offset = cursor;
      const std::string_view head = file_.peek(offset, 8);
      // An atom TagLib cannot read (its header cut, or shorter than one) ends its walk
      // and makes the file no MP4 file (MP4::File's checkValid).
      if (head.size() < 8) return Outcome::Invalid;
      long length = static_cast<long>(big_endian(head.substr(0, 4)));
      const std::string name(head.substr(4, 4));
      cursor = offset + 8;
      if (length == 0) {
        length = size_ - offset;  // to the file's end
      } else if (length == 1) {
        const std::string_view large = file_.peek(cursor, 8);
        cursor += static_cast<long>(large.size());
        length = static_cast<long>(static_cast<long long>(big_endian(large)));
      }
      if (length < 8) return Outcome::Invalid;
      // A 64-bit size near the top reaches past any file (TagLib's sum would wrap).
      const long end = offset > LONG_MAX - length ? LONG_MAX : offset + length;
      const Role parent = open_.empty() ? Role::Top : open_.back().role;
      if (!is_container(name)) {
        if (!leaf(parent, name, offset, length)) return Outcome::TooMany;
        cursor = end;
        continue;
      }
      if (static_cast<int>(open_.size()) >= MAX_ATOM_DEPTH) return Outcome::TooDeep;
      if (name == "meta") {
        // A `meta` is a full atom (version and flags before its children) unless the
        // name of a child it may hold follows at once.
        const std::string_view next = file_.peek(cursor, 8);
        const bool bare = next.size() == 8 && (next.substr(4) == "hdlr" || next.substr(4) == "ilst" ||
                                               next.substr(4) == "mhdr" || next.substr(4) == "ctry" ||
                                               next.substr(4) == "lang");
        if (!bare) cursor += 4;
      } else if (name == "stsd") {
        cursor += 8;
      }
      open_.push_back({end, role_of(parent, name)});
    }
  }

  // Makes the view of what the walk found; nothing for a file TagLib finds invalid.
  Walk show(Outcome outcome, TagBudget& budget, View& view) {
    if (outcome != Outcome::Done || !moov_) return view.finish();
    std::string trak;
    if (trak_ == TrakState::Chosen) {
      const std::string mdia = atom_header(8 + static_cast<long>(hdlr_->size() + mdhd_.size()), "mdia") + *hdlr_ + mdhd_;
      trak = atom_header(8 + static_cast<long>(mdia.size()), "trak") + mdia;
    } else if (trak_ == TrakState::NoHandler) {
      trak = atom_header(8, "trak");  // TagLib stops at it: no duration
    }
    long ilst = 8;
    for (const auto& item : items_) {
      ilst += 8;
      for (const auto& value : item.values) ilst += 16 + value.length;
    }
    const long udta = ilst_ ? ilst + 16 : 0;
    const long moov = 8 + static_cast<long>(trak.size()) + udta;
    if (moov > static_cast<long>(kTagBytesPerFile) || !budget.hold(built_)) return Walk::TooLarge;
    view.add_bytes(atom_header(moov, "moov") + trak);
    if (!ilst_) return view.finish();
    // A `meta` followed at once by its `ilst`: TagLib reads it as no full atom.
    view.add_bytes(atom_header(udta, "udta") + atom_header(udta - 8, "meta") + atom_header(ilst, "ilst"));
    for (const auto& item : items_) {
      long size = 8;
      for (const auto& value : item.values) size += 16 + value.length;
      view.add_bytes(atom_header(size, item.name));
      for (const auto& value : item.values) {
        view.add_bytes(atom_header(16 + value.length, "data") + store_be32(value.type) + std::string(4, '\0'));
        view.add_file_range(value.offset, value.length);
      }
    }
    return view.finish();
  }

 private:
  enum class TrakState { Open, Chosen, NoHandler };
  struct Open {
    long end;
    Role role;
  };

  Role role_of(Role parent, const std::string& name) {
    const auto first = [](bool& seen) { return !std::exchange(seen, true); };
    switch (parent) {
      case Role::Top:
        if (name == "moov" && first(moov_)) return Role::Moov;
        break;
      case Role::Moov:
        // MP4::Properties takes the first track whose handler is "soun", and stops at a
        // track without `mdia/hdlr`.
        if (name == "trak" && trak_ == TrakState::Open) {
          mdia_ = false;
          hdlr_.reset();
          mdhd_.clear();
          return Role::Trak;
        }
        if (name == "udta" && first(udta_)) return Role::Udta;
        break;
      case Role::Trak:
        if (name == "mdia" && first(mdia_)) return Role::Mdia;
        break;
      case Role::Udta:
        if (name == "meta" && first(meta_)) return Role::Meta;
        break;
      case Role::Meta:
        if (name == "ilst" && first(ilst_)) return Role::Ilst;
        break;
      default:
        break;
    }
    return Role::Other;
  }

  void close(Role role) {
    if (role != Role::Trak) return;
    if (!hdlr_) trak_ = TrakState::NoHandler;
    else if (hdlr_->size() >= 20 && hdlr_->compare(16, 4, "soun") == 0) trak_ = TrakState::Chosen;
  }

  // The first `keep` bytes TagLib reads of the atom (fewer at the file's end), under a
  // header of their size: TagLib looks at none of the header's bytes.
  std::string first_bytes(std::string_view name, long offset, long length, long keep) {
    const long n = std::min({length, keep, size_ - offset});
    return atom_header(n, name) + std::string(file_.peek(offset + 8, n - 8));
  }

  bool leaf(Role parent, const std::string& name, long offset, long length) {
    if (parent == Role::Mdia) {
      if (name == "hdlr" && !hdlr_) hdlr_ = first_bytes(name, offset, length, HDLR_READ);
      if (name == "mdhd" && mdhd_.empty()) mdhd_ = first_bytes(name, offset, length, MDHD_READ);
      return true;
    }
    if (parent != Role::Ilst) return true;
    const auto* mapped = std::find_if(std::begin(MAPPED), std::end(MAPPED), [&](const Mapped& m) { return m.name == name; });
    if (mapped == std::end(MAPPED) || decided_[mapped->key] || (mapped->kind == Kind::Cover && !pictures_)) return true;
    return read_item(*mapped, name, offset, length);
  }

  // Reads an item's `data` atoms as TagLib does (MP4::Tag::parseData2, parseCovr): from
  // 8 bytes past the item's start (a 64-bit size's bytes included) to its end; each
  // atom of at least 12 bytes named "data", its value from 16 bytes in to its length,
  // taken unsigned (a length under 16 reaches the end). The first item of a key that
  // TagLib keeps (MP4::Tag::addItem ignores later ones) is kept, with the values it
  // takes: a value TagLib reads a number of cut to the bytes it reads, texts within the
  // tag's share of MAX_TAG_VALUES (each item at least its first), at most
  // MAX_TAG_VALUES pictures, each within the picture cap. False past MAX_ATOMS.
  bool read_item(const Mapped& mapped, const std::string& name, long offset, long length) {
    const long data = offset + 8;
    const long data_length = std::max(0L, std::min(length - 8, size_ - data));
    const auto bytes = [&](long pos, long n) -> std::string_view {
      if (pos >= data_length) return {};
      return file_.peek(data + pos, std::min(n, data_length - pos));
    };
    const std::size_t most = mapped.kind == Kind::Text    ? static_cast<std::size_t>(std::max(1L, values_left_))
                             : mapped.kind == Kind::Cover ? static_cast<std::size_t>(MAX_TAG_VALUES)
                                                          : 1;
    Item item{name, {}};
    bool taken = false;
    for (long pos = 0; pos < data_length && item.values.size() < most;) {
      if (++parts_ > MAX_ATOMS) return false;
      const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(bytes(pos, 4))));
      if (size < 12 || bytes(pos + 4, 4) != "data") break;
      const auto type = static_cast<std::uint32_t>(big_endian(bytes(pos + 8, 4)));
      const long from = std::min(pos + 16, data_length);
      const long to = std::min(from + static_cast<long>(static_cast<std::uint32_t>(size - 16)), data_length);
      pos += size;
      if (mapped.kind == Kind::Text && type != 1) continue;
      if (mapped.kind == Kind::Cover && type != 13 && type != 14 && type != 27 && type != 12 && type != 0) continue;
      taken = true;
      // A picture over the cap is none, however the reader meets it.
      if (mapped.kind == Kind::Cover && to - from > static_cast<long>(shell::kMaxPictureBytes)) continue;
      item.values.push_back({type, data + from, to - from});
    }
    if (!taken) return true;  // not kept: a later one may be
    if (mapped.kind == Kind::Genre) {
      const auto& number = item.values.front();
      if (static_cast<std::int16_t>(big_endian(file_.peek(number.offset, std::min(number.length, 2L)))) <= 0) return true;
    }
    decided_[mapped.key] = true;
    if (item.values.empty()) return true;  // only pictures over the cap: none given
    if (mapped.kind == Kind::First || mapped.kind == Kind::Genre) {
      // A track or disc pair, a flag, a genre number: read from the first 6 bytes.
      item.values.front().length = std::min(item.values.front().length, 8L);
      built_ += BYTES_PER_VALUE;
    } else if (mapped.kind == Kind::Text) {
      values_left_ -= static_cast<long>(item.values.size());
      // MP4 texts are UTF-8: the measure of one-byte characters holds for them too.
      for (const auto& value : item.values) built_ += NARROW_TEXT_FACTOR * value.length + BYTES_PER_VALUE;
    }
    items_.push_back(std::move(item));
    return true;
  }

  SourceFile& file_;
  const long size_;
  const bool pictures_;
  std::vector<Open> open_;
  long parts_ = 0;
  bool moov_ = false, udta_ = false, meta_ = false, ilst_ = false;
  // The track being judged, and the judgement.
  TrakState trak_ = TrakState::Open;
  bool mdia_ = false;
  std::optional<std::string> hdlr_;
  std::string mdhd_;
  // The items kept, in file order.
  std::array<bool, KEYS> decided_{};
  std::vector<Item> items_;
  long values_left_ = MAX_TAG_VALUES;
  long built_ = 0;  // what TagLib makes of them
};

}  // namespace

Result<Walk> view_mp4(SourceFile& file, TagBudget& budget, View& view, bool pictures) {
  AtomWalk walk(file, pictures);
  const Outcome outcome = walk.run();
  if (outcome == Outcome::TooDeep) {
    return std::unexpected(AppError::tag_reader(fmt::format("The file's MP4 atoms nest deeper than {} levels", MAX_ATOM_DEPTH)));
  }
  if (outcome == Outcome::TooMany) {
    return std::unexpected(AppError::tag_reader(fmt::format("The file holds more than {} MP4 atoms", MAX_ATOMS)));
  }
  return walk.show(outcome, budget, view);
}

}  // namespace sonavel::track::tags
