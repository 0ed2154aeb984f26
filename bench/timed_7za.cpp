// SPDX-License-Identifier: MIT
// A stand-in for 7za, put first on PATH by the benchmarks: runs the real 7za (RAVEK_REAL_7ZA)
// with the same arguments, standard input, output and error, and appends one line to the file
// RAVEK_7ZA_LOG: the command word ("a", "x", "-" for none), the wall seconds from the
// stand-in's own start to the real 7za's end, the real 7za's CPU seconds, and the stand-in's
// start and the real 7za's end on the monotonic clock, for a timeline. It ends as the
// real 7za ended. Linked statically, so that its own start costs as little as can be.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const char* real = std::getenv("RAVEK_REAL_7ZA");
  const char* log = std::getenv("RAVEK_7ZA_LOG");
  if (real == nullptr || log == nullptr) {
    std::fprintf(stderr, "timed_7za: RAVEK_REAL_7ZA and RAVEK_7ZA_LOG must be set\n");
    return 2;
  }
  argv[0] = const_cast<char*>(real);
  pid_t pid = -1;
  if (const int err = ::posix_spawn(&pid, real, nullptr, nullptr, argv, environ); err != 0) {
    std::fprintf(stderr, "timed_7za: cannot start %s\n", real);
    return 2;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %.6f\n",
                              argc > 1 ? argv[1] : "-", Seconds(end) - Seconds(start),
                              Seconds(usage.ru_utime) + Seconds(usage.ru_stime), Seconds(start),
                              Seconds(end));
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t put = ::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
