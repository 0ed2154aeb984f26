// SPDX-License-Identifier: MIT
// Wall-clock and CPU time of a step, in seconds, and the summary of repeated steps.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ravek::platform {

struct StepTime {
  double wall = 0;
  // The CPU time the step used, user and system: for work done in this process, the calling
  // thread's own (CLOCK_THREAD_CPUTIME_ID) plus `helpers`; for a program run, the child's
  // (wait4's rusage).
  double cpu = 0;
  // Of `cpu`, what the process's other threads used meanwhile: a coder's helper threads
  // (zstd compresses in a worker thread, the calling thread waits). ravek-batch measures in a
  // worker process of its own, one step at a time, where no other thread runs.
  double helpers = 0;
};

// CPU time of the calling thread, user and system, in seconds.
inline double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the whole process, every thread of it, ended ones included.
inline double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times a step done on the calling thread: wall clock, that thread's CPU time and its
// helpers'.
class Stopwatch {
 public:
  Stopwatch()
      : wall_(std::chrono::steady_clock::now()),
        thread_(ThreadCpuSeconds()),
        process_(ProcessCpuSeconds()) {}
  StepTime Elapsed() const {
    const double process = ProcessCpuSeconds() - process_;
    const double thread = ThreadCpuSeconds() - thread_;
    const double helpers = std::max(0.0, process - thread);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            thread + helpers, helpers};
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double thread_, process_;
};

// The median of some values (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Repetitions of one time: the median, the least, the most, and the spread: (most - least)
// over the median, 0 for a single repetition or a median of 0.
struct TimeSummary {
  double median = 0, least = 0, most = 0, spread = 0;
};

inline TimeSummary Summarise(const std::vector<double>& values) {
  TimeSummary s;
  if (values.empty()) return s;
  s.median = Median(values);
  s.least = *std::min_element(values.begin(), values.end());
  s.most = *std::max_element(values.begin(), values.end());
  s.spread = s.median > 0 ? (s.most - s.least) / s.median : 0;
  return s;
}

}  // namespace ravek::platform
