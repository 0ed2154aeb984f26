// SPDX-License-Identifier: MIT
// Wall-clock and CPU time of a step, in seconds.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ravek::platform {

struct StepTime {
  double wall = 0;
  double cpu = 0;  // this process's CPU time, every thread of it
};

class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(Cpu()) {}
  StepTime Elapsed() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            Cpu() - cpu_};
  }

 private:
  static double Cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// The median of some values (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace ravek::platform
