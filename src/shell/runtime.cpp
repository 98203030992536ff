/*
 * Sizes, stops and joins the two thread pools, and raises the open-file limit. A size of 0 falls
 * back to the core count for tasks and to twice it for blocking work, at least 8.
 */
#include "shell/runtime.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace shell {

namespace {
std::size_t or_default(std::size_t n, std::size_t fallback) { return n ? n : fallback; }
// hardware_concurrency may report 0, so the count is at least 2.
std::size_t cores() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_workers)
    : async_pool_(or_default(workers, cores())),
      blocking_pool_(or_default(blocking_workers, std::max<std::size_t>(8, cores() * 2))) {}

Runtime::~Runtime() { shutdown(); }

boost::asio::thread_pool::executor_type Runtime::executor() { return async_pool_.get_executor(); }
boost::asio::thread_pool::executor_type Runtime::blocking_executor() { return blocking_pool_.get_executor(); }

void Runtime::shutdown() {
  async_pool_.stop();
  blocking_pool_.stop();
  async_pool_.join();
  blocking_pool_.join();
}

void raise_open_file_limit() {
  rlimit limit{};
  // Nothing changes when the limits cannot be read or the soft one already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace shell
