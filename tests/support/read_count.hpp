#pragma once
// How many bytes a thread has read through system calls (read, pread ...), from
// /proc: a test of a bounded read counts what the code under test really read.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace sonavel::testing {

namespace detail {
inline std::uint64_t rchar(const std::string& io_file) {
  std::ifstream io(io_file);
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}
}  // namespace detail

// Bytes thread `tid` of this process has read so far (the calling thread by default).
inline std::uint64_t bytes_read_by_thread(pid_t tid = ::gettid()) {
  return detail::rchar("/proc/self/task/" + std::to_string(tid) + "/io");
}

// Bytes this process has read so far, on all its threads (those ended too).
inline std::uint64_t bytes_read_by_process() { return detail::rchar("/proc/self/io"); }

}  // namespace sonavel::testing
