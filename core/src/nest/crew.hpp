// The pass threads of one nesting job: a few threads, started once per job, that take passes from one
// queue, the lowest pass index first, so that no thread waits for the slowest pass of a batch while
// passes are left. The search hands out passes ahead of the batch it evaluates and withdraws those
// whose order turns out to be wrong.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nest/records.hpp"

namespace quorvina::core::nest {

// One pass as the crew runs it.
struct PassTask {
  std::uint32_t pass = 0;
  std::int64_t serial = 0;  // unique within the job
  std::int64_t base = 0;    // what the order was built from (the search's own tag)
  bool withDeadline = true;
  std::vector<std::uint32_t> order;
  std::atomic<bool> withdrawn{false};  // set by the search: the pass is abandoned, its outcome unused
  std::optional<NestResult> outcome;   // written by the thread that ran it, read after it is handed back
};

class PassCrew {
 public:
  using Task = std::shared_ptr<PassTask>;

  // Starts up to `threads` threads that run tasks with `run`, which must not throw. When no thread can be
  // started, wait_finished runs the tasks on the calling thread.
  PassCrew(std::size_t threads, std::function<void(PassTask&)> run);
  PassCrew(const PassCrew&) = delete;
  PassCrew& operator=(const PassCrew&) = delete;
  // Withdraws every task not yet finished and joins the threads.
  ~PassCrew();

  // Queues a task.
  void start(Task task);
  // Blocks until at least one task has finished since the last call and returns those that have, in the
  // order they finished (withdrawn ones included).
  std::vector<Task> wait_finished();

  std::size_t threads() const { return threads_.size(); }

 private:
  void serve();
  Task take_next();  // the lowest pass waiting; the lock is held

  std::function<void(PassTask&)> run_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::vector<Task> waiting_;
  std::vector<Task> running_;
  std::vector<Task> done_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvina::core::nest
