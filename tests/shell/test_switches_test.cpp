// Test switches take effect where tests and benchmarks run the program: driven by
// WebKitWebDriver, or from the folder it was built in; an installed copy ignores them.
#include "shell/test_switches.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

TEST(TestSwitches, OnlyWithAutomationOrInTheBuildFolder) {
  sonavel::testing::TempDir root;
  const auto build = root / "src/build";
  std::filesystem::create_directories(build / "bench");
  std::filesystem::create_directories(root / "src/build2");
  std::filesystem::create_directory_symlink(build, root / "build-link");
  struct Case {
    bool automation;
    std::filesystem::path program, build_dir;
    bool apply;
  } cases[] = {
      {false, build / "sonavel", build, true},
      {false, build / "bench/sonavel", build, true},
      {false, build / "sonavel", root / "build-link", true},   // the build folder named through a link
      {false, build / "sonavel", root / "src/./build/", true},
      {false, "/usr/local/bin/sonavel", build, false},          // installed
      {false, root / "stage/usr/bin/sonavel", build, false},    // staged for a package
      {false, root / "src/build2/sonavel", build, false},       // a sibling that only begins alike
      {false, build, build, false},
      {false, build / "sonavel", "", false},                    // built with no known folder
      {false, build / "sonavel", root / "gone", false},
      {false, "", build, false},
      {true, "/usr/local/bin/sonavel", build, true},            // driven by WebKitWebDriver
      {true, "/usr/bin/sonavel", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string() + " in " + c.build_dir.string() + (c.automation ? " with automation" : ""));
    EXPECT_EQ(shell::test_switches_apply(c.automation, c.program, c.build_dir), c.apply);
  }
}

TEST(TestSwitches, NoneTakesEffectUntilDecidedAndOutsideTheBuildFolder) {
  ::setenv(shell::kBulkMinBytesSwitch, "0", 1);
  EXPECT_EQ(shell::test_switch(shell::kBulkMinBytesSwitch), nullptr);
  // This test program runs from the build folder, as the player does in tests.
  shell::decide_test_switches(false);
  EXPECT_STREQ(shell::test_switch(shell::kBulkMinBytesSwitch), "0");
  EXPECT_EQ(shell::test_switch(shell::kFirstPaintSwitch), nullptr);
  ::unsetenv(shell::kBulkMinBytesSwitch);
}

}  // namespace
