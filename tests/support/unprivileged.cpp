/*
 * Runs test code as an unprivileged user. give_to_unprivileged_user first hands a tree to that
 * user. as_unprivileged_user then forks, and the child drops its rights when running as root, runs
 * the body and writes the answer into a pipe. The parent reads that pipe to its end before waiting
 * on the child, and exit codes say why no answer came.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sonavel::testing {

namespace {

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write, or any error other than EINTR, gives up.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void give_to_unprivileged_user(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  // lchown changes a link itself, not its target; failures are ignored.
  auto give = [](const std::filesystem::path& p) { (void)::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId); };
  give(path);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    give(it->path());
  }
}

std::expected<std::string, std::string> as_unprivileged_user(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0) {
      // Groups, then gid, then uid: after setuid the child could no longer change its groups, and
      // the last check confirms the rights are really gone.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0 ||
          ::geteuid() != kUnprivilegedId) {
        ::_exit(3);
      }
    }
    std::string answer;
    try {
      answer = body();
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(write_all(pipe_fds[1], answer) ? 0 : 5);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  // The parent closes its copy of the write end before this loop, so read returns 0 once the child
  // exits.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // The child is waited on only after the pipe is drained, so a child writing more than the pipe
  // holds is never left blocked.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return std::unexpected(fmt::format("the child died of signal {}", WTERMSIG(status)));
  if (!WIFEXITED(status)) return std::unexpected("the child did not exit");
  switch (WEXITSTATUS(status)) {
    case 0: return answer;
    case 3: return std::unexpected(fmt::format("the child could not become user {}", kUnprivilegedId));
    case 4: return std::unexpected("the child's body threw");
    default: return std::unexpected(fmt::format("the child exited with status {}", WEXITSTATUS(status)));
  }
}

}  // namespace sonavel::testing
