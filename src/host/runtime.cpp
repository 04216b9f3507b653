#include "host/runtime.hpp"

#include <boost/asio/post.hpp>
#include <system_error>

namespace quorvina::host {
namespace {
unsigned default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}
}  // namespace

// ---- BlockingPool

BlockingPool::BlockingPool(unsigned limit, std::chrono::milliseconds idle)
    : limit_(limit == 0 ? 1 : limit), idle_time_(idle) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(m_);
    stopping_ = true;
    wake_.notify_all();
    ended_cv_.wait(lock, [&] { return running_.empty(); });
    ended.swap(ended_);
  }
  join_all(ended);
}

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    ended.swap(ended_);
    // Every queued job has an idle thread that will take it, or gets a new thread of its own.
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
    } else if (running_.size() < limit_) {
      auto self = running_.emplace(running_.end());
      try {
        *self = std::thread(&BlockingPool::work, this, self);
      } catch (const std::system_error&) {
        running_.erase(self);  // the job waits for a thread that is free
      }
    }
  }
  join_all(ended);  // threads that ended since the last job: they have returned or are about to
}

unsigned BlockingPool::threads() {
  std::lock_guard lock(m_);
  return static_cast<unsigned>(running_.size());
}

unsigned BlockingPool::idle() {
  std::lock_guard lock(m_);
  return idle_;
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(m_);
  while (true) {
    ++idle_;
    bool has_job = wake_.wait_for(lock, idle_time_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!has_job || jobs_.empty()) break;  // idle for too long, or stopping with nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the thread waits again
    lock.lock();
  }
  ended_.push_back(std::move(*self));
  running_.erase(self);
  ended_cv_.notify_all();
}

// ---- Runtime

Runtime::Runtime(unsigned workers, unsigned blocking, std::chrono::milliseconds blocking_idle)
    : guard_(boost::asio::make_work_guard(main_)),
      workers_(workers == 0 ? default_workers() : workers),
      blocking_(blocking == 0 ? 64 : blocking, blocking_idle),
      serial_(boost::asio::make_strand(workers_.get_executor())) {}

Runtime::~Runtime() {
  stop();
  workers_.join();
}

void Runtime::post_main(std::function<void()> fn) {
  if (auto poster = std::atomic_load(&main_poster_)) {
    (*poster)(std::move(fn));
    return;
  }
  boost::asio::post(main_, std::move(fn));
}
void Runtime::set_main_loop(MainPoster poster) {
  std::atomic_store(&main_poster_, std::make_shared<const MainPoster>(std::move(poster)));
}
void Runtime::post_serial(std::function<void()> fn) {
  boost::asio::post(serial_, std::move(fn));
}
void Runtime::post_worker(std::function<void()> fn) {
  boost::asio::post(workers_, std::move(fn));
}
void Runtime::post_blocking(std::function<void()> fn) {
  blocking_.post(std::move(fn));
}

void Runtime::run_main() {
  main_.run();
}

void Runtime::stop() {
  guard_.reset();
  main_.stop();
}

}  // namespace quorvina::host
