#pragma once
// A view of a file in place of the file: pieces of it and a few bytes made here (a tag
// header with a new size), so that TagLib reads only what the program reads of a
// file's tags. Each container's view is built by a walk over the file before TagLib
// sees it.
#include <string>
#include <vector>

#include "libs/track/tags/source_file.hpp"

namespace sonavel::track::tags {

// A piece of a view: `length` bytes of the file from `file_offset`, or `bytes`.
struct Segment {
  long start = 0;  // in the view
  long length = 0;
  long file_offset = -1;
  std::string bytes;
};

// How a walk over a file's tag structure ended.
enum class Walk {
  AsItStands,  // nothing to step over (or no tag to read): TagLib reads the file
  View,        // TagLib reads a view of the file without the parts stepped over
  TooLarge,    // the parts that would be read (or inflated) exceed the file's budget
};

class View {
 public:
  explicit View(SourceFile& file) : file_(&file) {}

  // Appends `length` bytes of the file from `offset`, after what the view holds.
  void add_file_range(long offset, long length);
  // Appends bytes made by a walk.
  void add_bytes(std::string bytes);
  // Appends pieces, each after the last.
  void add_pieces(std::vector<Segment>& pieces);
  // Drops what was added.
  void clear() { segments_.clear(); }
  // How many bytes were added.
  long added() const { return segments_.empty() ? 0 : segments_.back().start + segments_.back().length; }
  // Makes what was added the view TagLib reads (nothing added: an empty view, not the
  // file).
  Walk finish();

  // Whether TagLib reads the view (else the file as it stands).
  bool made() const { return made_; }
  // The size of what TagLib reads.
  long size() const { return made_ ? size_ : file_->size(); }
  // Reads up to `length` bytes of what TagLib reads at `offset`.
  long read(long offset, char* dest, unsigned long length);

 private:
  SourceFile* file_;
  std::vector<Segment> segments_;
  bool made_ = false;
  long size_ = 0;
};

}  // namespace sonavel::track::tags
