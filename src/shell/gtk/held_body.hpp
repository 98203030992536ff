#pragma once
// A response body the program holds in memory for the web view: bytes that take room
// in a pool, handed on at a pace. The web view reads a scheme's body a piece at a time
// and posts each piece to its web process at once, without knowing how far the web
// process has got: what it has not taken yet waits in the program. The pace keeps
// that queue short.
#include <gio/gio.h>

#include <cstdint>
#include <memory>

#include "shell/byte_pool.hpp"
#include "shell/pace.hpp"

namespace shell::gtk {

// Bytes held for a body, and the room they take in their pool: given back together,
// once, when dropped (or moved over). Move-only.
class HeldBytes {
 public:
  HeldBytes() = default;
  // Takes over `room` bytes of `pool`, which the caller was let in for.
  HeldBytes(std::shared_ptr<BytePool> pool, std::uint64_t room) : pool_(std::move(pool)), room_(room) {}
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { give_back(); }

  // Room for `length` bytes, not yet written (nor touched: only what is written takes
  // memory).
  char* allocate(std::uint64_t length);
  char* data() const { return data_.get(); }
  // How many of them hold bytes.
  std::uint64_t length() const { return length_; }
  void set_length(std::uint64_t length) { length_ = length; }
  // Frees the bytes and gives the room back.
  void give_back();

 private:
  std::unique_ptr<char[]> data_;
  std::uint64_t length_ = 0;
  std::shared_ptr<BytePool> pool_;
  std::uint64_t room_ = 0;
};

// A stream of `bytes` for the web view, handed on no faster than `pace` allows; the
// bytes and their room are given back once it is read to its end, closed or dropped.
GInputStream* held_body_new(HeldBytes bytes, std::shared_ptr<Pace> pace);

}  // namespace shell::gtk
