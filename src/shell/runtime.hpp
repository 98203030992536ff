#pragma once
// The asynchronous runtime: an Asio thread pool for tasks (stream-server connections,
// timers, async commands' continuations) and a separate pool for blocking work
// (async commands, file reads). Waiting (for a socket, a timer or the library lock)
// is awaited by coroutines and holds no thread of either pool.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace shell {

class Runtime {
 public:
  Runtime(std::size_t workers = 0, std::size_t blocking_workers = 0);  // 0: a default from the core count
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::thread_pool::executor_type executor();
  boost::asio::thread_pool::executor_type blocking_executor();

  void spawn(std::function<void()> task) { boost::asio::post(async_pool_, std::move(task)); }
  void spawn_blocking(std::function<void()> task) { boost::asio::post(blocking_pool_, std::move(task)); }

  // Stops both pools and joins their threads.
  void shutdown();

 private:
  boost::asio::thread_pool async_pool_;
  boost::asio::thread_pool blocking_pool_;
};

// Raises the soft limit of open files to the hard limit (the process's own limit;
// nothing happens when it cannot be raised).
void raise_open_file_limit();

}  // namespace shell
