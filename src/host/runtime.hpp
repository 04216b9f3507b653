// The runtime: a main loop on the main thread, worker threads for command tasks, and a separate pool
// for blocking jobs, so that long jobs never hold a worker.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvina::host {

// Threads for blocking jobs, started as jobs come: while fewer than `limit` jobs run, a job never waits
// behind another. A thread that has had no job for `idle` ends, so that a host at rest keeps few threads
// (and the allocator keeps no memory for them).
class BlockingPool {
 public:
  BlockingPool(unsigned limit, std::chrono::milliseconds idle);
  // Runs what was posted to the end, then ends every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it starts at once on an idle thread or a new one while there are fewer than `limit`.
  // A thread that cannot be started leaves the job to the next thread that is free.
  void post(std::function<void()> job);
  // The threads alive now, and those of them waiting for a job.
  unsigned threads();
  unsigned idle();

 private:
  void work(std::list<std::thread>::iterator self);

  const unsigned limit_;
  const std::chrono::milliseconds idle_time_;
  std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> running_;
  std::vector<std::thread> ended_;  // threads that have returned or are returning, to be joined
  unsigned idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // workers: one per processor by default. blocking: at most that many blocking jobs run at once; their
  // threads are started as jobs come and end after `blocking_idle` without one.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 64,
                   std::chrono::milliseconds blocking_idle = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_loop() { return main_; }
  // Runs fn on the main thread: the Asio main loop, or the loop that set_main_loop put in its place.
  void post_main(std::function<void()> fn);
  void post_worker(std::function<void()> fn);
  void post_blocking(std::function<void()> fn);
  // One at a time, in the order posted, on the worker threads: the serial executor.
  void post_serial(std::function<void()> fn);

  // In window mode the main thread runs the window's loop instead; from then on post_main goes there.
  using MainPoster = std::function<void(std::function<void()>)>;
  void set_main_loop(MainPoster poster);

  // Runs the main loop on the calling thread until stop().
  void run_main();
  void stop();

 private:
  boost::asio::io_context main_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool workers_;
  BlockingPool blocking_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> serial_;
  std::shared_ptr<const MainPoster> main_poster_;  // read and replaced atomically
};

}  // namespace quorvina::host
