#pragma once
// The read-only TagLib stream a tag read hands TagLib: the file, or the view a walk
// made of it, through one 8 KiB read buffer. Writes are refused; read errors end the
// data like the end of the file does.
//
// Reads of a buffer's size or more are the declared blocks of the file (tags, metadata
// blocks, atoms): what they hold is counted against the file's budget before they are
// read. Smaller reads are the search for frames, pages and headers, and the ADTS
// frame walk, each with a budget of its own.
#include <memory>

#include <taglib/tiostream.h>

#include "libs/track/tags/budget.hpp"
#include "libs/track/tags/source_file.hpp"
#include "libs/track/tags/view.hpp"

namespace sonavel::track::tags {

class ViewStream final : public TagLib::IOStream {
 public:
  explicit ViewStream(std::unique_ptr<SourceFile> file) : file_(std::move(file)), view_(*file_) {}

  SourceFile& file() { return *file_; }
  TagBudget& budget() { return budget_; }
  View& view() { return view_; }

  // While on, reads are frame headers of the ADTS walk.
  void set_frame_walk(bool on) { frame_walk_ = on; }
  // True once a block was refused because the file's tags need more than their budget.
  bool too_large() const { return budget_.too_large(); }

  TagLib::FileName name() const override { return file_->name().c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override;
  void clear() override {}
  long tell() const override { return pos_; }
  long length() override { return view_.size(); }
  void truncate(long) override {}

 private:
  std::unique_ptr<SourceFile> file_;
  TagBudget budget_;
  View view_;
  ReadBudgets reads_;
  long pos_ = 0;
  char buf_[READ_BUFFER_SIZE];
  long buf_start_ = 0;
  long buf_len_ = 0;
  bool frame_walk_ = false;
};

}  // namespace sonavel::track::tags
