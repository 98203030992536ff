#pragma once
// The CPU time this process has used so far, on all its threads: a bound on the work
// a call does, judged by it, holds on a machine busy with other work, where the wall
// time a call takes does not.
#include <sys/resource.h>

#include <ctime>

namespace sonavel::testing {

inline double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time the calling thread has used so far: the work of one call on this thread,
// whatever other threads of the process do meanwhile.
inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time this process has spent in its own code, on all its threads. What the
// kernel spends for it is left out: the cost of a read, say, depends as much on how
// much free memory the machine has as on the call (the same 200 MB read took 0.1 s
// of system time, and 2.6 s under memory pressure). Count the bytes besides.
inline double process_user_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

}  // namespace sonavel::testing
