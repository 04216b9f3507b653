// The runtime: a main loop on the main thread, worker threads for command tasks, and a separate pool
// for blocking jobs, so that long jobs never hold a worker.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>

namespace quorvina::host {

class Runtime {
 public:
  // workers: one per processor by default; blocking: large enough for many long jobs at once.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_loop() { return main_; }
  void post_main(std::function<void()> fn);
  void post_worker(std::function<void()> fn);
  void post_blocking(std::function<void()> fn);

  // Runs the main loop on the calling thread until stop().
  void run_main();
  void stop();

 private:
  boost::asio::io_context main_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
};

}  // namespace quorvina::host
