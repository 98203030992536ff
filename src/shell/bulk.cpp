/*
 * SealedText::make copies a text and a trailing NUL into an anonymous memory file and then seals
 * it against shrinking, growing, writing and further seals. The result is a read-only descriptor
 * whose size is fixed. Any failing system call becomes an error text carrying strerror, and the
 * descriptor is closed on that path.
 */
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
  // MFD_ALLOW_SEALING is required for the F_ADD_SEALS call below. MFD_CLOEXEC keeps the descriptor
  // out of exec'd child processes.
  int fd = memfd_create("sonavel-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  // Wrapping the descriptor at once means every early return below closes it when `sealed` is
  // destroyed.
  SealedText sealed(fd, text.size(), packed);
  // The reader parses a C string: the NUL goes in too.
  const std::size_t total = text.size() + 1;
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) return std::unexpected(fmt::format("ftruncate: {}", std::strerror(errno)));
  auto write_all = [fd](const char* p, std::size_t n) {
    // Retries on EINTR and continues after partial writes until all n bytes are written.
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
  // F_SEAL_SEAL goes in the same call, so no later caller can add or change seals.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(fmt::format("seal: {}", std::strerror(errno)));
  return sealed;
}

}  // namespace shell
