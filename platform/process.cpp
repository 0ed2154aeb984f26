// SPDX-License-Identifier: MIT
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/byte_file.hpp"
#include "platform/spawn_gate.hpp"

extern char** environ;

namespace ravek::platform {
namespace {

// posix_spawn's attribute objects, released on every path.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// No wait status to be had (the child was reaped elsewhere, SIGCHLD ignored): never a success.
constexpr int kStatusUnknown = -2;

// The child's wait status, or -1 while it runs; its CPU time goes to `cpu` once it has ended.
int Reap(pid_t pid, bool block, double* cpu) {
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = ::wait4(pid, &status, block ? 0 : WNOHANG, &usage);
    if (got == pid) {
      if (cpu) {
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
      }
      return status;
    }
    if (got == 0) return -1;
    if (errno != EINTR) return kStatusUnknown;
  }
}

// Waits for the child's end, woken by it at once through a descriptor of the process, and
// looks at the stop flag every 20 ms meanwhile.
int WaitOrStop(pid_t pid, const std::atomic<bool>& stop, double* cpu) {
  using namespace std::chrono_literals;
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const int status = Reap(pid, false, cpu);
    if (status != -1) return status;
    if (stop) break;
    if (process.get() >= 0) {
      pollfd ended{process.get(), POLLIN, 0};
      ::poll(&ended, 1, 20);
    } else {
      std::this_thread::sleep_for(1ms);  // a kernel without process descriptors
    }
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // two seconds to end on its own
    const int status = Reap(pid, false, cpu);
    if (status != -1) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  return Reap(pid, true, cpu);
}

// Starts argv[0] with standard input reading nothing, standard output going to `out` (or
// nowhere for -1) and standard error nowhere, in `folder` when one is given. Throws
// SpawnError when it cannot be started.
pid_t Start(const std::vector<std::string>& argv, int out, const std::string& folder = {}) {
  if (argv.empty()) throw SpawnError(OsCodeFromErrno(EINVAL, {}), "empty command");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (out < 0) {
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(actions.get(), out, 1);
  }
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  // The child drops every other descriptor before exec, while this thread still waits for
  // it: exec itself closes them only after it has let the parent go on.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str());

  pid_t pid = -1;
  int err = 0;
  {
    // posix_spawnp returns once the child is in exec (or has failed), by which time it holds
    // no copy of the tool's descriptors; meanwhile no other thread closes one that it holds.
    std::unique_lock gate(SpawnGate());
    err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  }
  if (err != 0) throw SpawnError(OsCodeFromErrno(err, {}), std::strerror(err));
  return pid;
}

}  // namespace

int RunAndWait(const std::vector<std::string>& argv, const std::atomic<bool>* stop, double* cpu,
               const std::string& folder) {
  const pid_t pid = Start(argv, -1, folder);
  return stop ? WaitOrStop(pid, *stop, cpu) : Reap(pid, true, cpu);
}

std::string RunAndRead(const std::vector<std::string>& argv, std::size_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(OsCodeFromErrno(errno, {}), "no pipe");
  const UniqueFd readEnd(fds[0]);
  pid_t pid = -1;
  {
    const UniqueFd writeEnd(fds[1]);  // closed here, so the read below sees the child's end
    pid = Start(argv, writeEnd.get());
  }
  std::string output;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() < limit)
      output.append(block,
                    std::min<std::size_t>(static_cast<std::size_t>(got), limit - output.size()));
  }
  Reap(pid, true, nullptr);
  return output;
}

bool EndedWell(int waitStatus, int lastGood) {
  return waitStatus != kStatusUnknown && WIFEXITED(waitStatus) &&
         WEXITSTATUS(waitStatus) <= lastGood;
}

std::string ExitDescription(int waitStatus) {
  if (waitStatus == kStatusUnknown) return "no exit status";
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    const char* abbrev = ::sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
  }
  if (WIFEXITED(waitStatus)) return "exit code " + std::to_string(WEXITSTATUS(waitStatus));
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace ravek::platform
