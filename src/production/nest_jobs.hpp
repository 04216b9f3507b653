// The nesting job table: job number to the shared cancel flag of the job that runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvina::production {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class NestJobs {
 public:
  // The job's flag, created (false) when the table has none.
  CancelFlag flag(std::uint32_t job) {
    std::lock_guard lock(m_);
    auto& f = flags_[job];
    if (!f) f = std::make_shared<std::atomic<bool>>(false);
    return f;
  }
  // Drops the entry of this number, whoever created it.
  void remove(std::uint32_t job) {
    std::lock_guard lock(m_);
    flags_.erase(job);
  }
  bool contains(std::uint32_t job) {
    std::lock_guard lock(m_);
    return flags_.count(job) != 0;
  }

 private:
  std::mutex m_;
  std::unordered_map<std::uint32_t, CancelFlag> flags_;
};

}  // namespace quorvina::production
