#pragma once
// The most memory this process has held at once, for tests that bound what a call may
// make the process hold: the peak before the call against the peak after it.
#include <cstdint>
#include <fstream>
#include <string>

namespace sonavel::testing {

// VmHWM of this process, in bytes; -1 when it cannot be read.
inline std::int64_t peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

}  // namespace sonavel::testing
