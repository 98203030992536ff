#pragma once
// The most memory this process has held at once, for tests that bound what a call may
// make the process hold: the peak before the call against the peak after it.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace sonavel::testing {

namespace detail {
// The value of `key` ("VmHWM:", "VmRSS:") in this process's status, in bytes; -1 when
// it cannot be read.
inline std::int64_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  return -1;
}
}  // namespace detail

// VmHWM of this process, in bytes; -1 when it cannot be read.
inline std::int64_t peak_memory() { return detail::status_bytes("VmHWM:"); }

// VmRSS of this process, in bytes; -1 when it cannot be read.
inline std::int64_t resident_memory() { return detail::status_bytes("VmRSS:"); }

// Brings the peak down to what the process holds now, so that a later peak_memory()
// tells the most held since; false where the kernel does not allow it.
inline bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace sonavel::testing
