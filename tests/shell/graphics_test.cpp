/*
 * Tests the choice of painting web content on the CPU: `facts` builds a `GraphicsFacts` from a
 * made-up environment, device list and NVIDIA flag, and the table checks `gl_is_software` and
 * `should_paint_on_cpu` on it. The second test runs `paint_on_cpu_without_gpu` against the real
 * process environment and checks that it sets its two variables only when the CPU is chosen and
 * leaves values the user set.
 */
#include "shell/graphics.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

shell::GraphicsFacts facts(std::map<std::string, std::string> env, std::vector<std::string> dri, bool nvidia = false) {
  shell::GraphicsFacts f;
  // The map sits behind a shared pointer so each copy of the `getenv` lambda keeps it alive, and
  // the `c_str` pointers it returns stay valid as long as `f` does.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(env));
  f.getenv = [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
  f.dri_nodes = std::move(dri);
  f.nvidia_device = nvidia;
  return f;
}

TEST(Graphics, PaintsOnTheCpuOnlyWhereGlIsSoftwareAndTheUserDidNotChoose) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> dri;
    bool nvidia;
    bool software;
    bool cpu;
  };
  // Only device names like card0 or renderD128 count as a GPU. The "by-path" folder alone counts
  // as none, so both results are true. Any value of WEBKIT_SKIA_ENABLE_CPU_RENDERING leaves
  // `software` true but turns `cpu` false.
  const std::vector<Case> cases = {
      {"no GPU device at all", {}, {}, false, true, true},
      {"a render node", {}, {"by-path", "card0", "renderD128"}, false, false, false},
      {"a card node only", {}, {"card0"}, false, false, false},
      {"only the by-path folder", {}, {"by-path"}, false, true, true},
      {"the NVIDIA driver", {}, {}, true, false, false},
      {"software asked for", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, {"renderD128"}, false, true, true},
      {"software asked for, as true", {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, {"renderD128"}, false, true, true},
      {"software turned off, a GPU", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, {"renderD128"}, false, false, false},
      {"llvmpipe chosen", {{"GALLIUM_DRIVER", "llvmpipe"}}, {"renderD128"}, false, true, true},
      {"a hardware Gallium driver", {{"GALLIUM_DRIVER", "radeonsi"}}, {"renderD128"}, false, false, false},
      {"the user wants GL painting", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {}, false, true, false},
      {"the user already wants CPU painting", {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, {}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = facts(c.env, c.dri, c.nvidia);
    EXPECT_EQ(shell::gl_is_software(f), c.software);
    EXPECT_EQ(shell::should_paint_on_cpu(f), c.cpu);
  }
}

TEST(Graphics, SetsTheVariablesForTheWebProcessWithoutOverridingTheUser) {
  // Both variables are cleared first so that `expected` is judged from the machine alone, not from
  // an earlier run's settings.
  unsetenv(shell::kCpuPaintingVariable);
  unsetenv(shell::kNoCompositingVariable);
  const bool expected = shell::should_paint_on_cpu(shell::current_graphics_facts());
  shell::paint_on_cpu_without_gpu();
  for (const char* name : {shell::kCpuPaintingVariable, shell::kNoCompositingVariable}) {
    SCOPED_TRACE(name);
    const char* value = std::getenv(name);
    if (expected) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, "1");
    } else {
      EXPECT_EQ(value, nullptr);
    }
  }
  // The user's choice of CPU painting is kept, and then nothing else is changed.
  unsetenv(shell::kNoCompositingVariable);
  setenv(shell::kCpuPaintingVariable, "0", 1);
  shell::paint_on_cpu_without_gpu();
  EXPECT_STREQ(std::getenv(shell::kCpuPaintingVariable), "0");
  EXPECT_EQ(std::getenv(shell::kNoCompositingVariable), nullptr);
  // A compositing choice of the user's own is kept.
  unsetenv(shell::kCpuPaintingVariable);
  setenv(shell::kNoCompositingVariable, "0", 1);
  shell::paint_on_cpu_without_gpu();
  EXPECT_STREQ(std::getenv(shell::kNoCompositingVariable), "0");
  // Both are cleared at the end so later tests in the process see neither variable.
  unsetenv(shell::kCpuPaintingVariable);
  unsetenv(shell::kNoCompositingVariable);
}

}  // namespace
