// The pass threads of one nesting job: started at the job's first parallel batch and kept until the job
// ends, so that a batch of short passes does not pay for starting and stopping a thread per pass. Each
// batch still runs each of its passes on a thread of its own and ends only when all of them have ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvina::core::nest {

class PassCrew {
 public:
  PassCrew() = default;
  PassCrew(const PassCrew&) = delete;
  PassCrew& operator=(const PassCrew&) = delete;
  ~PassCrew();

  // Runs work(0) .. work(n - 1), each on a crew thread, and returns when all have returned. `work` must
  // not throw. If no thread can be started at all, the work runs on the calling thread.
  void run(std::size_t n, const std::function<void(std::size_t)>& work);

 private:
  void serve(std::size_t index);

  std::vector<std::jthread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t stride_ = 1;
  std::size_t busy_ = 0;  // threads with a pass in this batch
  std::size_t finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace quorvina::core::nest
