// SPDX-License-Identifier: MIT
#include "ui/go_stop.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/byte_file.hpp"

namespace ravek::ui {
namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The handler's whole state: kIdle, kRunning, or the number of the signal that stopped the
// running command. Changed atomically as a whole, so that a signal that comes while a command
// ends is either seen by End() or finds the program idle, never lost in between.
constexpr int kIdle = 0;
constexpr int kRunning = -1;
std::atomic<int> spanState{kIdle};
std::atomic<bool> stopFlag{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may use lock-free atomics only");

// Async-signal-safe: atomics, sigaction and raise only.
void OnStopSignal(int sig) {
  int expected = kRunning;
  if (spanState.compare_exchange_strong(expected, sig) || expected > 0) {
    stopFlag.store(true);
    return;
  }
  // No Go command runs: the default action, as if there were no handler. The signal stays
  // blocked until the handler returns, and then ends the program.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  ::sigemptyset(&standard.sa_mask);
  ::sigaction(sig, &standard, nullptr);
  ::raise(sig);
}

}  // namespace

StopSignals::StopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  ::sigemptyset(&stop.sa_mask);
  for (int sig : kStopSignals) ::sigaddset(&stop.sa_mask, sig);
  stop.sa_flags = SA_RESTART;  // the tool's reads, writes and waits go on undisturbed
  for (int i = 0; i < kCount; ++i) {
    if (::sigaction(kStopSignals[i], nullptr, &earlier_[i]) != 0) continue;
    if (earlier_[i].sa_handler == SIG_IGN) continue;
    installed_[i] = ::sigaction(kStopSignals[i], &stop, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (int i = 0; i < kCount; ++i) {
    if (installed_[i]) ::sigaction(kStopSignals[i], &earlier_[i], nullptr);
  }
}

const std::atomic<bool>& GoStopFlag() { return stopFlag; }

GoCommandSpan::GoCommandSpan() {
  stopFlag.store(false);
  spanState.store(kRunning);
}

GoCommandSpan::~GoCommandSpan() {
  // Reached open only when the command left early; a signal still ends the program.
  if (open_) {
    if (const int sig = End()) ExitForSignal(sig);
  }
}

int GoCommandSpan::End() noexcept {
  if (!open_) return signal_;
  open_ = false;
  const int was = spanState.exchange(kIdle);
  signal_ = was > 0 ? was : 0;
  return signal_;
}

void ExitForSignal(int sig) {
  std::fflush(nullptr);
  std::_Exit(128 + sig);
}

void StopBeforePacking::PackAndReport(Display& display, unsigned predNo) {
  if (stopFlag) throw GoStopped();
  packer_.PackAndReport(display, predNo);
}

namespace {

// What ClearLinksAt leaves standing before 7za runs: a plain file or a folder. Anything else
// at the archive's name is gone by the time 7za writes there.
bool Stays(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

bool Taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ArchiverLeftovers::ArchiverLeftovers(const std::string& archive)
    : archive_(archive), archiveWasThere_(Stays(archive)) {
  // 7za takes the first free name of ".tmp", ".tmp1", ".tmp2", ...; a hundred taken names
  // are past any real folder, and then nothing is removed.
  for (int n = 0; n < 100 && freeTempName_.empty(); ++n) {
    const std::string name = archive + ".tmp" + (n == 0 ? std::string() : std::to_string(n));
    if (!Taken(name)) freeTempName_ = name;
  }
}

void ArchiverLeftovers::Remove() const noexcept {
  if (!freeTempName_.empty()) platform::DeleteFileAt(freeTempName_);
  if (!archiveWasThere_) platform::DeleteFileAt(archive_);
}

}  // namespace ravek::ui
