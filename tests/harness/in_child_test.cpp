// A child that crashes, hangs or leaves without a word is reported as such, fast,
// and the suite goes on; one that returns is measured.
#include "support/in_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using testing::in_child;

TEST(InChild, ReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string outcome;
    bool reported;
    int signal;
    // How long the child may take; in_child's own when none is given, so a child that
    // ends on its own, slow to end on a busy machine, is never taken for a hung one.
    std::optional<std::chrono::milliseconds> limit = std::nullopt;
  } cases[] = {
      {"returns", [] { return std::string("done\nin two lines"); }, "done\nin two lines", true, 0},
      {"returns nothing", [] { return std::string(); }, "", true, 0},
      {"aborts", []() -> std::string { std::abort(); }, "crashed: signal 6 (Aborted)", false, SIGABRT},
      {"faults", []() -> std::string { ::raise(SIGSEGV); return "after"; }, "crashed: signal 11 (Segmentation fault)", false, SIGSEGV},
      {"sleeps forever", []() -> std::string { for (;;) ::pause(); }, "hung: killed after 0.3 s", false, SIGKILL, 300ms},
      {"exits early", []() -> std::string { ::_exit(3); }, "exited with status 3 before reporting", false, 0},
      {"exits early with 0", []() -> std::string { ::_exit(0); }, "exited with status 0 before reporting", false, 0},
      {"throws", []() -> std::string { throw std::runtime_error("no file"); }, "threw: no file", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto m = c.limit ? in_child(c.body, *c.limit) : in_child(c.body);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.reported, c.reported);
    EXPECT_EQ(m.signal, c.signal);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // What a child that did not report cost is not taken for a measurement.
    if (!c.reported) {
      EXPECT_EQ(m.costs(), c.outcome);
    }
    EXPECT_GE(m.seconds, 0);
  }
}

TEST(InChild, MeasuresTheBodyAlone) {
  const auto m = in_child([] {
    std::vector<char> held(64 << 20, 'x');  // touched: it counts
    volatile double sum = 0;
    for (int i = 0; i < 20'000'000; ++i) sum = sum + i;
    return std::to_string(held[12345]);
  });
  EXPECT_EQ(m.outcome, "120");
  EXPECT_GE(m.peak_growth, 60ll << 20) << m.costs();
  EXPECT_LT(m.peak_growth, 100ll << 20) << m.costs();
  EXPECT_GT(m.seconds, 0);
  EXPECT_LT(m.seconds, 5);
  EXPECT_NE(m.costs().find(" MiB"), std::string::npos);
}

}  // namespace
}  // namespace sonavel
