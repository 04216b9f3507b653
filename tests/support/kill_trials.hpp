// Crash trials: a piece of work started again and again in a real host that is killed at a random moment,
// each time followed by a look at what it left. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorvina::testing {

// What one trial found: the file as it was before, the whole new one, or neither.
enum class Found { Old, New, Neither };

// Runs `trials` trials on `workers` threads (fewer when `give_up` passes first: a bound for liveness). Each
// trial gets a delay drawn evenly from [0, `window`] after which it kills its host. Fails the test for every
// trial that finds neither file, and when no trial finds the old one or none the new one (the kills
// then fell outside the work).
inline void kill_trials(int trials, int workers, std::chrono::microseconds window,
                        std::chrono::steady_clock::duration give_up,
                        const std::function<Found(std::chrono::microseconds delay)>& trial) {
  std::atomic<int> next{0}, old_seen{0}, new_seen{0}, neither{0};
  const auto deadline = std::chrono::steady_clock::now() + give_up;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w * 7919 + 1));
      std::uniform_int_distribution<long> delay(0, window.count());
      while (next++ < trials && std::chrono::steady_clock::now() < deadline) {
        switch (trial(std::chrono::microseconds(delay(rng)))) {
          case Found::Old:
            ++old_seen;
            break;
          case Found::New:
            ++new_seen;
            break;
          case Found::Neither:
            ++neither;
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(neither, 0);
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
  std::printf("kill trials: %d found the old file, %d the new one, %d neither\n", old_seen.load(),
              new_seen.load(), neither.load());
}

}  // namespace quorvina::testing
