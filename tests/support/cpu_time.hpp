#pragma once
// The CPU time this process has used so far, on all its threads: a bound on the work
// a call does, judged by it, holds on a machine busy with other work, where the wall
// time a call takes does not.
#include <ctime>

namespace sonavel::testing {

inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace sonavel::testing
