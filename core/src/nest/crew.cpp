// The pass threads of one nesting job.
#include "nest/crew.hpp"

#include <algorithm>
#include <system_error>

namespace quorvina::core::nest {

PassCrew::~PassCrew() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void PassCrew::serve(std::size_t index) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t count = 0, stride = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      work = work_;
      count = count_;
      stride = stride_;
    }
    // Thread `index` takes passes index, index + stride, ...; the batch waits for every thread that has
    // a pass, so none of them can still be at work when the next batch is handed out.
    if (index >= count) continue;
    for (std::size_t i = index; i < count; i += stride) (*work)(i);
    std::lock_guard lock(mutex_);
    if (++finished_ == busy_) done_.notify_all();
  }
}

void PassCrew::run(std::size_t n, const std::function<void(std::size_t)>& work) {
  while (threads_.size() < n) {
    try {
      const std::size_t index = threads_.size();
      threads_.emplace_back([this, index] { serve(index); });
    } catch (const std::system_error&) {
      break;  // the threads there are share the passes
    }
  }
  if (threads_.empty()) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::unique_lock lock(mutex_);
  work_ = &work;
  count_ = n;
  stride_ = threads_.size();
  busy_ = std::min(n, threads_.size());
  finished_ = 0;
  ++generation_;
  wake_.notify_all();
  done_.wait(lock, [&] { return finished_ == busy_; });
  work_ = nullptr;
  count_ = 0;
}

}  // namespace quorvina::core::nest
