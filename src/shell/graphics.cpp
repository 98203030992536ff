/*
 * Decides from environment variables and device nodes whether GL would be software-rendered, and
 * if so sets WebKit's CPU painting variables. gl_is_software and should_paint_on_cpu read only
 * what GraphicsFacts holds, and current_graphics_facts fills it from this process.
 */
#include "shell/graphics.hpp"

#include <cstdlib>
#include <filesystem>

namespace shell {

namespace {

bool truthy(const char* value) {
  if (!value) return false;
  const std::string_view v(value);
  // Only exact, case-sensitive matches count, so "TRUE" or "on" read as false.
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace

bool gl_is_software(const GraphicsFacts& facts) {
  if (truthy(facts.getenv("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (const char* driver = facts.getenv("GALLIUM_DRIVER")) {
    const std::string_view d(driver);
    if (d == "llvmpipe" || d == "softpipe" || d == "swr") return true;
  }
  // After the explicit requests, the NVIDIA device or any renderD or card node means hardware. An
  // empty or unlistable /dev/dri means software.
  if (facts.nvidia_device) return false;
  for (const auto& node : facts.dri_nodes) {
    if (node.starts_with("renderD") || node.starts_with("card")) return false;
  }
  return true;
}

bool should_paint_on_cpu(const GraphicsFacts& facts) {
  return facts.getenv(kCpuPaintingVariable) == nullptr && gl_is_software(facts);
}

GraphicsFacts current_graphics_facts() {
  GraphicsFacts facts;
  facts.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    facts.dri_nodes.push_back(entry.path().filename().string());
  }
  facts.nvidia_device = std::filesystem::exists("/dev/nvidiactl", ec);
  return facts;
}

void paint_on_cpu_without_gpu() {
  if (!should_paint_on_cpu(current_graphics_facts())) return;
  // An overwrite flag of 0 keeps any value the user already set.
  setenv(kCpuPaintingVariable, "1", 0);
  setenv(kNoCompositingVariable, "1", 0);
}

}  // namespace shell
