#pragma once
// Runs a piece of a test in a fresh child process: what it costs is measured on its
// own (a process's high-water mark cannot be reset), and a crash or a hang in it ends
// the child, never the suite.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sonavel::testing {

struct Measured {
  // What the child's body returned, or how the child ended without returning it:
  // "crashed: signal 11 (Segmentation fault)", "hung: killed after 5.0 s",
  // "exited with status 3 before reporting", "threw: ...".
  std::string outcome;
  bool reported = false;  // the body returned and `outcome` is what it said
  int signal = 0;         // the signal that ended the child, when one did
  double seconds = 0;     // CPU time of the body (of the whole child when it did not report)
  std::int64_t peak_growth = 0;  // how far the body raised the child's peak memory; 0 when it did not report

  // "0.123 s  +12 MiB", or the outcome when the child did not report.
  std::string costs() const;
};

// Runs `body` in a child and waits for it at most `limit` of wall time (a hung body
// may use no CPU at all); past that the child is killed and reported as hung.
Measured in_child(const std::function<std::string()>& body,
                  std::chrono::milliseconds limit = std::chrono::minutes(2));

// Runs `f` on a thread with a stack of `bytes`, as the scan's pool threads and the
// runtime's workers have.
std::string on_small_stack(std::size_t bytes, const std::function<std::string()>& f);

}  // namespace sonavel::testing
