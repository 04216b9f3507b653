// The pass threads of one nesting job.
#include "nest/crew.hpp"

#include <algorithm>
#include <system_error>

namespace quorvina::core::nest {

PassCrew::PassCrew(std::size_t threads, std::function<void(PassTask&)> run) : run_(std::move(run)) {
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
    stop_ = true;
    for (const Task& t : waiting_) t->withdrawn.store(true, std::memory_order_relaxed);
    for (const Task& t : running_) t->withdrawn.store(true, std::memory_order_relaxed);
  }
  work_.notify_all();
  threads_.clear();  // joins
}

PassCrew::Task PassCrew::take_next() {
  auto next = std::min_element(waiting_.begin(), waiting_.end(),
                               [](const Task& a, const Task& b) { return a->pass < b->pass; });
  Task task = std::move(*next);
  *next = std::move(waiting_.back());
  waiting_.pop_back();
  return task;
}

void PassCrew::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    Task task = take_next();
    running_.push_back(task);
    lock.unlock();
    if (!task->withdrawn.load(std::memory_order_relaxed)) run_(*task);
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), task));
    done_.push_back(std::move(task));
    finished_.notify_one();
  }
}

void PassCrew::start(Task task) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(task));
  }
  work_.notify_one();
}

std::vector<PassCrew::Task> PassCrew::wait_finished() {
  std::unique_lock lock(mutex_);
  if (threads_.empty()) {
    // No thread: the caller runs the lowest pass itself.
    if (done_.empty() && !waiting_.empty()) {
      Task task = take_next();
      lock.unlock();
      if (!task->withdrawn.load(std::memory_order_relaxed)) run_(*task);
      lock.lock();
      done_.push_back(std::move(task));
    }
  } else {
    finished_.wait(lock, [&] { return !done_.empty(); });
  }
  std::vector<Task> out;
  out.swap(done_);
  return out;
}

}  // namespace quorvina::core::nest
