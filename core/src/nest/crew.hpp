// The pass threads of one nesting job: a few threads, started once per job, that take passes from one
// queue, the lowest pass index first, so that no thread waits for the slowest pass of a batch while
// passes are left. After each pass the thread that ran it calls the search's bookkeeping under the
// crew's lock, so the search goes on as long as any of its threads runs.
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
  bool ran = false;                    // a thread started it (it was not withdrawn before)
  std::optional<NestResult> outcome;   // written by the thread that ran it, read after it is handed back
};

class PassCrew {
 public:
  using Task = std::shared_ptr<PassTask>;

  // Starts up to `threads` threads. `run` runs a task without the lock and must not throw; `finished` is
  // called with the lock held after every task (withdrawn ones included) and may queue more.
  PassCrew(std::size_t threads, std::function<void(PassTask&)> run,
           std::function<void(const Task&)> finished);
  PassCrew(const PassCrew&) = delete;
  PassCrew& operator=(const PassCrew&) = delete;
  // Stops, withdraws every task not yet finished and joins the threads.
  ~PassCrew();

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The lock held: queues a task.
  void queue(Task task);
  // The lock held: no task is taken any more; those waiting and running are withdrawn.
  void stop();
  // The lock held: wakes the thread in wait().
  void wake_owner() { owner_.notify_all(); }
  // Waits, the lock held, until `done` holds (checked at each wake_owner). When no thread could be
  // started, the caller runs the tasks itself meanwhile.
  void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

  std::size_t threads() const { return threads_.size(); }

 private:
  void serve();
  Task take_next();  // the lowest pass waiting; the lock is held
  void run_one(std::unique_lock<std::mutex>& lock);

  std::function<void(PassTask&)> run_;
  std::function<void(const Task&)> finished_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable owner_;
  std::vector<Task> waiting_;
  std::vector<Task> running_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace quorvina::core::nest
