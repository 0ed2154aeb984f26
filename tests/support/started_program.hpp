// SPDX-License-Identifier: MIT
// A program the test starts and signals: its pid, a bounded wait for its end, and what
// /proc tells about it and its children.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ravek::test {

// This process's environment with `changes` made: "NAME=value" sets, "NAME" unsets.
inline std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& change : changes)
      replaced |= change.substr(0, change.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  return environment;
}

// Polls `done` every millisecond until it holds or `limit` has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a process with this pid exists (a zombie counts).
inline bool ProcessExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The pids of the processes whose parent is `parent`.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    if (line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// The state letter of /proc/PID/stat ('R', 'S', 'T' stopped, 'Z', ...); 0 when it is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  char state = 0;
  rest >> state;
  return state;
}

// A signal mask line of /proc/PID/status ("SigCgt", "SigIgn", ...); 0 when it cannot be read.
inline std::uint64_t SignalMask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}
inline bool InMask(std::uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Runs argv[0] (a path) with `environment`; standard input reads nothing, standard output
// and error go to the file `output`. SIGHUP, SIGINT and SIGTERM start with their default
// action, except those in `ignored`, ignored from the start as under nohup. A program still
// running when the object goes is killed and reaped.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& argv, std::vector<std::string> environment,
                 const std::string& output, const std::vector<int>& ignored = {}) {
    // Everything the child needs is made before the fork: the test process has threads.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // What the test process ignores or blocks (a CI runner may ignore SIGHUP) is not passed on.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
      for (int sig : ignored) ::signal(sig, SIG_IGN);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(98);
    }
  }
  ~StartedProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the program has ended, or -1 when it still runs after `limit`.
  int WaitFor(std::chrono::milliseconds limit) {
    if (ended_) return status_;
    const bool done = WaitUntil(
        [&] {
          const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
          return got == pid_ || got < 0;
        },
        limit);
    ended_ = done;
    return done ? status_ : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

}  // namespace ravek::test
