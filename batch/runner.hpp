// SPDX-License-Identifier: MIT
// Measuring many images at once, each in a process of its own: a library that crashes, aborts
// or hangs on one picture costs that picture's record, never the run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "batch/measure.hpp"

namespace ravek::batch {

struct RunSettings {
  unsigned jobs = 1;     // images measured at once
  double timeLimit = 0;  // seconds one step may take (a coder on one predictor's planes, a
                         // codec on the pixels, reading the picture); 0: no limit
};

// What the run tells as it goes, in the calling process.
struct RunEvents {
  // A record as soon as it is final (not ranked); a failure that a worker reported, when that
  // worker has ended.
  std::function<void(const Record&)> record;
  // What went wrong outside every record, for an image.
  std::function<void(const std::string& image, const std::string& text)> problem;
};

struct RunResult {
  std::vector<Record> records;  // in the order of the tasks, then as measured
  int signal = 0;               // the stop signal (SIGINT, SIGTERM, ...) that ended the run
};

// Measures every task with up to settings.jobs worker processes, each forked for one image in
// its own process group. A worker that dies by a signal, or ends without finishing, costs the
// record of the step it was in ("jxl-e9: crashed (killed by signal 4 (SIGILL))"); one that
// takes longer than the time limit for a step is killed with everything it started and costs
// that record ("... stopped after the time limit of 600 s"); one held to options.memoryLimit
// that a step takes past it, whether the library reports it or ends the process, costs that
// record ("jxl: needs more memory than the limit of 4 GiB (--memory)"); a fresh worker
// measures the rest of the image. A stop signal (SIGINT, SIGTERM, SIGHUP, and every other that
// ends a process by default and comes from outside: SIGUSR1, SIGALRM, SIGQUIT, ...) ends every
// worker and its children at once and makes the call return with `signal` set; when they reach
// a worker or what it started first (a scheduler signals every process of a job), what that
// caused is no record. The calling process must not run other threads.
RunResult RunImages(const std::vector<ImageTask>& tasks, const Options& options,
                    const RunSettings& settings, const RunEvents& events);

// The signals that stop a run, caught from here on (SIGPIPE is none, and a signal ignored or
// handled when the program began stays so, but for SIGINT, SIGTERM and SIGHUP): a run started
// later returns at once when one has come. StopSignal returns the signal that came, or 0.
void CatchStopSignals();
int StopSignal();

}  // namespace ravek::batch
