#pragma once
// Switches that tests and benchmarks set through the environment. They take effect
// only where a test or a benchmark runs the program: started with --automation (driven
// by WebKitWebDriver) or run from the build folder it was built in. A copy installed
// elsewhere ignores them, so a stray environment cannot, say, load another folder's
// code into its web process.
//
// The environment the program reads for other reasons (XDG_CONFIG_HOME and HOME,
// GDK_BACKEND, the graphics variables, WSL_DISTRO_NAME) is the desktop's and the
// user's, and stays in effect everywhere.
#include <filesystem>

namespace shell {

// The folder the web process loads its extensions from, in place of the program's own.
inline constexpr const char* kWebExtensionsDirSwitch = "SONAVEL_WEB_EXTENSIONS_DIR";
// Replies from this many bytes on go to the page out of band (a number).
inline constexpr const char* kBulkMinBytesSwitch = "SONAVEL_BULK_MIN_BYTES";
// Launch-to-first-paint benchmarks: print "first-paint" on the first painted frame
// (the first that shows the selector of kFirstPaintSelectorSwitch, when set) and exit.
inline constexpr const char* kFirstPaintSwitch = "SONAVEL_BENCH_FIRST_PAINT";
inline constexpr const char* kFirstPaintSelectorSwitch = "SONAVEL_BENCH_FIRST_PAINT_SELECTOR";
// The folder of the program's pictures (the About box's), in place of its own.
inline constexpr const char* kResourceDirSwitch = "SONAVEL_RESOURCE_DIR";

// Whether the switches take effect for a program at `program` (its real path), built
// in `build_dir` (empty: unknown) and started with --automation or not.
bool test_switches_apply(bool automation, const std::filesystem::path& program, const std::filesystem::path& build_dir);

// Decides, once at start, for this process (`automation`: started with --automation).
// Until then no switch takes effect.
void decide_test_switches(bool automation);

// The switch's value, or null when it is unset or switches do not take effect.
const char* test_switch(const char* name);

}  // namespace shell
