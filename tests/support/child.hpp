// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child, where it may change what the process cannot
// take back: its user, its mount namespace, its descriptor limit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace ravek::test {

// The child's answer: what `body` returned, or "crashed" when it did not end normally.
// A body that cannot make its fault returns a text starting with "SKIP: ".
inline std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "SKIP: no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "SKIP: no fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    const ssize_t written = ::write(fds[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;)
    answer.append(buf, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crashed";
  return answer;
}

}  // namespace ravek::test
