// The pass threads of one nesting job.
#include "nest/crew.hpp"

#include <algorithm>
#include <system_error>

namespace quorvina::core::nest {

// The first thread that fails to start ends the loop, so the crew may be smaller than asked for,
// even empty.
PassCrew::PassCrew(std::size_t threads, std::function<void(PassTask&)> run,
                   std::function<void(const Task&)> finished)
    : run_(std::move(run)), finished_(std::move(finished)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // the threads there are share the passes
    }
  }
}

PassCrew::~PassCrew() {
  {
    std::lock_guard lock(mutex_);
    // The lock is given up before the join, because a thread finishing a pass needs it to get out
    // of run_one.
    stop();
  }
  threads_.clear();  // joins
}

void PassCrew::queue(Task task) {
  if (stop_) {
    task->withdrawn.store(true, std::memory_order_relaxed);
    return;
  }
  waiting_.push_back(std::move(task));
  work_.notify_one();
}

// Waiting tasks are dropped without a call to finished_; running ones still get theirs from
// run_one.
void PassCrew::stop() {
  stop_ = true;
  for (const Task& t : waiting_) t->withdrawn.store(true, std::memory_order_relaxed);
  for (const Task& t : running_) t->withdrawn.store(true, std::memory_order_relaxed);
  waiting_.clear();
  work_.notify_all();
}

// waiting_ must not be empty. The last task fills the gap, so passes 5, 2, 9 leave 5, 9; the queue
// keeps no order.
PassCrew::Task PassCrew::take_next() {
  auto next = std::min_element(waiting_.begin(), waiting_.end(),
                               [](const Task& a, const Task& b) { return a->pass < b->pass; });
  Task task = std::move(*next);
  *next = std::move(waiting_.back());
  waiting_.pop_back();
  return task;
}

void PassCrew::run_one(std::unique_lock<std::mutex>& lock) {
  Task task = take_next();
  // Listed before the lock is released, so that stop can still reach the task.
  running_.push_back(task);
  lock.unlock();
  if (!task->withdrawn.load(std::memory_order_relaxed)) {
    task->ran = true;
    run_(*task);
  }
  lock.lock();
  running_.erase(std::find(running_.begin(), running_.end(), task));
  finished_(task);
}

void PassCrew::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    run_one(lock);
  }
}

void PassCrew::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  // Without threads this also returns when the queue runs dry, even if done is still false.
  if (threads_.empty()) {
    while (!done() && !waiting_.empty()) run_one(lock);
    return;
  }
  owner_.wait(lock, done);
}

}  // namespace quorvina::core::nest
