// SPDX-License-Identifier: MIT
// SIGHUP, SIGTERM and SIGINT during a Go command stop the command: its 7za is ended and
// reaped, its side files and whatever the ended 7za left are deleted, and the program exits
// with status 128+N. At any other time these signals take their default action at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <exception>
#include <string>

#include "engine/ports.hpp"

namespace ravek::ui {

// Installs the stop handler for SIGHUP, SIGTERM and SIGINT for the object's life, and puts
// the earlier dispositions back at its end. A signal ignored at start (nohup) stays ignored.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kCount = 3;
  struct sigaction earlier_[kCount] = {};
  bool installed_[kCount] = {};
};

// True from a signal during a Go command until the program ends; false otherwise. The wait
// for 7za watches it (ArchivePacker's stop flag), and so does the command between its steps.
const std::atomic<bool>& GoStopFlag();

// One Go command as the handler sees it. From construction until End(), a signal sets the
// stop flag instead of ending the program. Commands do not nest.
class GoCommandSpan {
 public:
  GoCommandSpan();
  ~GoCommandSpan();
  GoCommandSpan(const GoCommandSpan&) = delete;
  GoCommandSpan& operator=(const GoCommandSpan&) = delete;
  // Closes the span: from now on a signal ends the program at once. Returns 0, or the
  // signal that came while it was open; the command must then stop (ExitForSignal). A span
  // that is left open ends the program for such a signal on destruction.
  int End() noexcept;

 private:
  int signal_ = 0;
  bool open_ = true;
};

// Ends the program for a signal that stopped a Go command: exit status 128+N.
[[noreturn]] void ExitForSignal(int sig);

// Where a stopped command gives up: before its next predictor, or before 7za.
class GoStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped by a signal"; }
};

// Passes the packing step on unless a signal has stopped the command: once stopped, no
// 7za is started (one that already runs is ended by the wait's stop flag).
class StopBeforePacking : public Packer {
 public:
  explicit StopBeforePacking(Packer& packer) : packer_(packer) {}
  void PackAndReport(Display& display, unsigned predNo) override;

 private:
  Packer& packer_;
};

// What an ended 7za may leave of one run. It removes its own temporary copy
// ("<archive>.tmp", or ".tmp1", ".tmp2", ... when that name is taken) and a new archive it
// began when it gets SIGTERM or SIGINT, but not when it is killed (SIGKILL after the grace
// period, or a SIGHUP sent to the whole process group). Taken before the run: only a file at
// the temporary name 7za will pick, and an archive where no archive stood, are this run's.
class ArchiverLeftovers {
 public:
  explicit ArchiverLeftovers(const std::string& archive);
  // Deletes those files; an earlier archive and any other file stay as they are.
  void Remove() const noexcept;

 private:
  std::string archive_;
  std::string freeTempName_;  // empty when none was free
  bool archiveWasThere_ = false;
};

}  // namespace ravek::ui
