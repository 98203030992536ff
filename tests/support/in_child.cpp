/*
 * Runs a test body in a forked child and turns how the child ended into a Measured. In the child,
 * run_and_report measures the body's own CPU time and peak-memory growth and writes a report to a
 * pipe: the REPORT marker, the seconds and the byte growth, each on its own line, then the body's
 * text. The parent reads the pipe until end of file or the wall-clock limit, kills a hung child,
 * reaps it with wait4 to get its resource usage, and classifies the end as hung, crashed by a
 * signal, exited without a report, or reported. on_small_stack is separate: it runs a function on
 * a thread with a chosen stack size.
 */
#include "support/in_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "support/cpu_time.hpp"
#include "support/peak_memory.hpp"

namespace sonavel::testing {

namespace {

// Marks a whole report: a child that ends before writing it never reported.
constexpr std::string_view REPORT = "report\n";

// _exit skips atexit handlers and static destructors inherited from the parent; status 125 marks a
// failed write and 0 a full report.
[[noreturn]] void run_and_report(int fd, const std::function<std::string()>& body) {
  const rlimit no_core{0, 0};  // a crash is reported, not dumped
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Baseline taken inside the child, so only the body's rise in the high-water mark is reported.
  const auto before = peak_memory();
  const double start = process_cpu_seconds();
  std::string outcome;
  try {
    outcome = body();
  } catch (const std::exception& e) {
    outcome = std::string("threw: ") + e.what();
  } catch (...) {
    outcome = "threw something that is no exception";
  }
  const double seconds = process_cpu_seconds() - start;
  // E.g. a body that returns "ok" after 0.25 s and 3 MiB of growth writes
  // "report\n0.250000\n3145728\nok"; the outcome comes last so it may itself contain newlines.
  const std::string report = std::string(REPORT) + std::to_string(seconds) + "\n" +
                             std::to_string(peak_memory() - before) + "\n" + outcome;
  // Loops because a pipe write may be partial; a failed write exits with 125, which the parent
  // reports as exiting before reporting.
  for (std::size_t done = 0; done < report.size();) {
    const ssize_t n = ::write(fd, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(125);
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

// User plus system time of the reaped child, kept only when the child did not report.
double cpu_seconds(const rusage& u) {
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

std::string Measured::costs() const {
  if (!reported) return outcome;
  char line[64];
  // The shift turns bytes into whole MiB, e.g. 5,000,000 bytes prints as +4 MiB.
  std::snprintf(line, sizeof line, "%6.3f s  %+5lld MiB", seconds, static_cast<long long>(peak_growth >> 20));
  return line;
}

Measured in_child(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (child == 0) {
    ::close(fds[0]);
    run_and_report(fds[1], body);
  }
  ::close(fds[1]);

  // Reads the report until the child closes its end (it ended) or the time is up.
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool hung = false;
  for (char buf[4096];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is judged above
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file: the child has closed its write end, normally by ending.
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Killed only after the read end is closed; the child is reaped below in every case.
  if (hung) ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills usage with its CPU time; it is retried on EINTR so no zombie
  // is left.
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }

  Measured m;
  m.seconds = cpu_seconds(usage);
  char text[80];
  if (hung) {
    std::snprintf(text, sizeof text, "hung: killed after %.1f s", static_cast<double>(limit.count()) / 1000);
    m.outcome = text;
    m.signal = SIGKILL;
  } else if (WIFSIGNALED(status)) {
    m.signal = WTERMSIG(status);
    m.outcome = "crashed: signal " + std::to_string(m.signal) + " (" + ::strsignal(m.signal) + ")";
  } else if (WEXITSTATUS(status) != 0 || !report.starts_with(REPORT)) {
    m.outcome = "exited with status " + std::to_string(WEXITSTATUS(status)) + " before reporting";
  } else {
    std::istringstream in(report.substr(REPORT.size()));
    std::string line;
    std::getline(in, line);
    m.seconds = std::stod(line);
    std::getline(in, line);
    m.peak_growth = std::stoll(line);
    // Reads everything up to a NUL, so a multi-line outcome is kept whole.
    std::getline(in, m.outcome, '\0');
    m.reported = true;
  }
  return m;
}

// The thread is joined before returning, so `call`, `f` and `out`, all on this frame, outlive it.
std::string on_small_stack(std::size_t bytes, const std::function<std::string()>& f) {
  std::string out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  struct Call {
    const std::function<std::string()>* f;
    std::string* out;
  } call{&f, &out};
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        *c->out = (*c->f)();
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (made != 0) throw std::runtime_error("no thread for a stack of " + std::to_string(bytes) + " bytes");
  pthread_join(thread, nullptr);
  return out;
}

}  // namespace sonavel::testing
