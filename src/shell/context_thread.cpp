/*
 * Runs a context-building callable on a pthread of its own with a chosen stack size, waits for it,
 * and returns the AppContext or a one-line error. The caller and run_job share a Job by address.
 * build_context_or_exit turns that error into a line on standard error and exit status 101.
 */
#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace shell {

namespace {

// A non-empty failure is the only sign that build threw, so a throw must never leave it empty.
struct Job {
  std::function<AppContext()> build;
  AppContext context;
  std::string failure;  // empty: built
};

void* run_job(void* data) {
  pthread_setname_np(pthread_self(), "create-context");
  auto* job = static_cast<Job*>(data);
  // Nothing may leave the thread: an escaping exception would abort the process.
  try {
    job->context = job->build();
  } catch (const std::exception& e) {
    job->failure = e.what();
    if (job->failure.empty()) job->failure = "unknown error";
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build,
                                                               std::size_t stack_size) {
  Job job{std::move(build), {}, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  // The thread is created only when the stack size was accepted, so rc holds the code of whichever
  // call failed.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Job lives in this frame, so the thread must be joined before Job is read or the function
  // returns.
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    return std::unexpected("the generated application context panicked during its creation: " + job.failure);
  }
  return std::move(job.context);
}

AppContext build_context_or_exit(std::function<AppContext()> build, std::size_t stack_size) {
  auto context = build_context_on_thread(std::move(build), stack_size);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    std::fflush(nullptr);
    std::exit(101);
  }
  return std::move(*context);
}

}  // namespace shell
