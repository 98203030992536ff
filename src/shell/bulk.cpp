#include "shell/bulk.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/z85.hpp"

namespace shell {

std::expected<SealedText, std::string> SealedText::make(std::string_view text, bool packed) {
  int fd = memfd_create("sonavel-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  SealedText sealed(fd, text.size(), packed);
  // The reader parses a C string: the NUL goes in too.
  const std::size_t total = text.size() + 1;
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) return std::unexpected(fmt::format("ftruncate: {}", std::strerror(errno)));
  auto write_all = [fd](const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t done = write(fd, p, n);
      if (done < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  };
  if (!write_all(text.data(), text.size()) || !write_all("", 1))
    return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(fmt::format("seal: {}", std::strerror(errno)));
  return sealed;
}

SealedText::SealedText(SealedText&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), packed_(other.packed_) {}

SealedText& SealedText::operator=(SealedText&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    packed_ = other.packed_;
  }
  return *this;
}

SealedText::~SealedText() {
  if (fd_ >= 0) close(fd_);
}

int SealedText::release() { return std::exchange(fd_, -1); }

std::string BulkStore::put(SealedText payload, Clock::time_point now) {
  // 128 random bits: an id cannot be guessed, only handed out.
  std::string id = random_invoke_key();
  std::lock_guard lock(mutex_);
  expire_locked(now);
  entries_.insert_or_assign(id, Entry{std::move(payload), now});
  return id;
}

std::expected<SealedText, std::string> BulkStore::take(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire_locked(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(std::string(kBulkRefusedText));
  SealedText payload = std::move(it->second.payload);
  entries_.erase(it);
  return payload;
}

void BulkStore::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire_locked(now);
}

void BulkStore::expire_locked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.made >= kBulkPayloadLifetime; });
}

void BulkStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t BulkStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace shell
