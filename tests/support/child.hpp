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

// Another process that holds something (a file, a lock) from the constructor until Release()
// or the destructor: `hold` runs in a forked child and calls its argument while it holds.
class HeldInChild {
 public:
  explicit HeldInChild(const std::function<void(const std::function<void()>& whileHeld)>& hold) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      hold([this] {
        char c = 1;
        (void)!::write(ready_[1], &c, 1);
        (void)!::read(release_[0], &c, 1);
      });
      ::_exit(0);
    }
    char c;
    if (pid_ < 0 || ::read(ready_[0], &c, 1) != 1) Release();
  }
  ~HeldInChild() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  HeldInChild(const HeldInChild&) = delete;
  HeldInChild& operator=(const HeldInChild&) = delete;
  // Whether the child holds it now.
  bool Holding() const { return pid_ > 0; }
  void Release() {
    if (pid_ <= 0) return;
    char c = 1;
    (void)!::write(release_[1], &c, 1);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace ravek::test
