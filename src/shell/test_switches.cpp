/*
 * Decides once whether test switches apply and answers lookups from that decision.
 * decide_test_switches resolves the running program's path and stores the verdict in g_apply,
 * which test_switch checks before reading the environment.
 */
#include "shell/test_switches.hpp"

#include <atomic>
#include <cstdlib>

namespace shell {

namespace {

std::atomic<bool> g_apply{false};

#ifdef SONAVEL_BUILD_DIR
constexpr const char* kBuildDir = SONAVEL_BUILD_DIR;
#else
constexpr const char* kBuildDir = "";
#endif

}  // namespace

bool test_switches_apply(bool automation, const std::filesystem::path& program, const std::filesystem::path& build_dir) {
  if (automation) return true;
  if (build_dir.empty() || program.empty()) return false;
  std::error_code ec;
  // canonical resolves links so parts compare with the real folder; a folder that does not exist
  // gives false.
  const auto folder = std::filesystem::canonical(build_dir, ec);
  if (ec) return false;
  auto p = program.begin();
  for (const auto& part : folder) {
    if (p == program.end() || *p != part) return false;
    ++p;
  }
  // The program must lie strictly inside the folder; a path equal to it gives false.
  return p != program.end();
}

void decide_test_switches(bool automation) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed link read passes an empty path, which is refused unless automation is set.
  g_apply = test_switches_apply(automation, ec ? std::filesystem::path() : program, kBuildDir);
}

const char* test_switch(const char* name) { return g_apply ? std::getenv(name) : nullptr; }

}  // namespace shell
