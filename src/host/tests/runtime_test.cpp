// The blocking pool: a thread for every job up to the limit, no thread kept for long without a job.
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>

namespace host = quorvina::host;
using namespace std::chrono_literals;

namespace {

// Waits (up to a generous limit, for liveness only) until `done` holds.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(BlockingPool, EveryJobUpToTheLimitRunsAtOnce) {
  // Each job waits until all of them have started: a job queued behind another would hold them all.
  constexpr int kLimit = 12;
  host::BlockingPool pool(kLimit, 10s);
  std::latch all_started(kLimit);
  std::atomic<int> finished{0};
  for (int i = 0; i < kLimit; ++i)
    pool.post([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return finished == kLimit; }));
  EXPECT_EQ(pool.threads(), unsigned(kLimit));
}

TEST(BlockingPool, JobsOneAfterAnotherShareOneThread) {
  host::BlockingPool pool(64, 10s);
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    ids.insert(id.get());
    // The thread is waiting again before the next job comes.
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, IdleThreadsEndAndNewJobsStartThemAgain) {
  host::BlockingPool pool(8, 50ms);
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      release.wait();
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return pool.threads() == 8; }));
  release.count_down();
  EXPECT_TRUE(eventually([&] { return finished == 8; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(20s), std::future_status::ready);
}

TEST(BlockingPool, PastTheLimitAJobWaitsForAFreeThread) {
  host::BlockingPool pool(2, 10s);
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i)
    pool.post([&] {
      release.wait();
      ++finished;
    });
  std::promise<void> third;
  pool.post([&] { third.set_value(); });
  auto ran = third.get_future();
  EXPECT_EQ(ran.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool.threads(), 2u);
  release.count_down();
  EXPECT_EQ(ran.wait_for(20s), std::future_status::ready);
}

TEST(BlockingPool, QueuedJobsRunBeforeThePoolEnds) {
  std::atomic<int> ran{0};
  {
    host::BlockingPool pool(1, 10s);
    for (int i = 0; i < 5; ++i)
      pool.post([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
  }
  EXPECT_EQ(ran, 5);
}

}  // namespace
