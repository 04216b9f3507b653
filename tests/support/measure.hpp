// Timing for the benchmarks: how long a piece of work takes and the median of repeated runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvina::testing {

// Seconds since `start` on the steady clock.
inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds that `work()` takes.
template <class F>
double seconds(F&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return since(start);
}

// The middle sample (the upper one of an even count); `samples` must not be empty.
inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace quorvina::testing
