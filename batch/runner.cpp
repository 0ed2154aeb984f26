// SPDX-License-Identifier: MIT
#include "batch/runner.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include "platform/process.hpp"

namespace ravek::batch {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Stop signals: a flag and a pipe that wakes the waiting loop.

std::atomic<int> stopSignal{0};
int wakeRead = -1, wakeWrite = -1;
sigset_t caught;  // the stop signals given to OnStop, which a worker gives back

// Every signal that ends a process by default and may come from outside: a user, a
// scheduler, a terminal that closes, a timer, a resource limit. Not the faults of the
// program's own code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP), and not
// SIGPIPE: a closed output is a failed write.
std::vector<int> StopSignals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
  return signals;
}

void OnStop(int sig) {
  const int saved = errno;
  stopSignal = sig;
  if (wakeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  }
  errno = saved;
}

// Whether a stop signal comes within `limit`: a scheduler that ends a job (Slurm, systemd)
// signals every process of it, the run's workers and what they started too, in an order of
// its own, so a worker may die of the run's stop before the run hears of it.
bool StopComes(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (stopSignal == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{wakeRead, POLLIN, 0};
    ::poll(&wake, wakeRead >= 0 ? 1 : 0, static_cast<int>(left.count()));
  }
  return true;
}

// ---- The worker's side: each line a kind letter, a blank and one JSON value.

// A worker's exit status when it stopped after a step that ran out of memory: the rest of its
// image is for a fresh worker.
constexpr int kFreshWorker = 4;
// Its exit status when a library ended it on a failed allocation.
constexpr int kOutOfMemory = 5;

// A library that meets a failed allocation may end the process rather than report it (libjxl
// traps: SIGILL); errno then still holds the allocation's ENOMEM, cleared at each step. Any
// other crash goes on as it came: the handler is gone (SA_RESETHAND), and the signal, raised
// again, comes once the handler returns, whether a fault or kill(2) sent it.
[[maybe_unused]] void OnCrash(int sig) {
  if (errno == ENOMEM) ::_exit(kOutOfMemory);
  ::raise(sig);
}

// The memory limit on the worker and what it starts: its writable private memory (heap, thread
// stacks; RLIMIT_DATA), where allocations fail beyond it. AddressSanitizer reserves terabytes
// of such memory for its shadow, so a sanitizer build cannot hold a worker to a limit.
#if defined(__SANITIZE_ADDRESS__)
#define RAVEK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVEK_ADDRESS_SANITIZER 1
#endif
#endif
void LimitMemory([[maybe_unused]] std::uint64_t bytes) {
#ifndef RAVEK_ADDRESS_SANITIZER
  if (bytes == 0) return;
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_DATA, &limit);
  struct sigaction action {};
  action.sa_handler = OnCrash;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGILL, SIGABRT, SIGSEGV, SIGBUS, SIGTRAP}) ::sigaction(sig, &action, nullptr);
#endif
}

class LineWriter : public Observer {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void Step(const Slot& slot) override {
    Send('S', Json::array({slot.first, slot.second ? Json(*slot.second) : Json(nullptr)}));
    errno = 0;  // an ENOMEM from here on is this step's (OnCrash)
  }
  void Done(const Record& record) override { Send('R', RecordJson(record)); }
  void Problem(const std::string& text) override { Send('P', Json(text)); }

 private:
  void Send(char kind, const Json& value) {
    const std::string line = std::string(1, kind) + " " + JsonText(value) + "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t put = ::write(fd_, line.data() + done, line.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ::_exit(3);  // the run is gone; nobody reads the rest
      done += static_cast<std::size_t>(put);
    }
  }
  int fd_;
};

[[noreturn]] void WorkerMain(int fd, pid_t parent, const ImageTask& task, const Options& options) {
  for (int sig : StopSignals()) {
    if (sigismember(&caught, sig) == 1) ::signal(sig, SIG_DFL);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::setpgid(0, 0);  // 7za and anything else it starts go with it when the run ends it
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(2);
  // Only its own pipe: the run's other descriptors (the records file, the other workers'
  // pipes, the wake pipe) stay with the run.
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(4, ~0u, 0);
  // A worker starts with an empty heap, and every page it first writes costs a fault (several
  // microseconds on a virtual machine). Buffers of a few megabytes (a small picture, its bitmap,
  // a predictor's planes, a coder's output) come and go once per predictor and coder: kept in
  // the heap, freed ones are used again, where by default each would be a fresh mapping.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  LimitMemory(options.memoryLimit);
  LineWriter writer(fd);
  const bool finished = MeasureImage(task, options, writer);
  ::_exit(finished ? 0 : kFreshWorker);  // no destructors or buffers of the run's process
}

// ---- The run's side.

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::size_t task = 0;
  ImageTask work;
  std::string buffer;
  std::optional<Slot> step;
  Clock::time_point stepStart = Clock::now();
  bool timedOut = false;
  std::set<Slot> received;
  std::optional<Record> image;  // a record of the image, for what the failed ones say of it
  std::vector<Record> held;     // the failures it reported, told when it has ended
};

// The signals that stop a run. The run ends its workers with SIGKILL only: a worker that died
// of one of these was signalled from outside.
bool IsStopSignal(int sig) { return sigismember(&caught, sig) == 1; }

constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// Children of the run, reaped: a worker killed with what it started leaves its 7za to the run
// (a subreaper), which must reap it, since the system's first process here may not. The
// statuses of workers reaped this way are kept for whoever waits for them.
class Reaper {
 public:
  Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Reaper() { Drain(std::chrono::seconds(1)); }
  // Reaps what has ended.
  void Poll() {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) statuses_[pid] = status;
  }
  // The status of `pid`, waiting for it.
  int Wait(pid_t pid) {
    for (;;) {
      if (const auto it = statuses_.find(pid); it != statuses_.end()) {
        const int status = it->second;
        statuses_.erase(it);
        return status;
      }
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, 0);
      if (got == pid) return status;
      if (got < 0 && errno != EINTR) return -1;
    }
  }
  // Reaps for up to `limit` what is still ending (killed children's children).
  void Drain(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0 || Clock::now() >= end) return;  // no child left, or out of patience
      if (pid == 0) ::usleep(10000);
    }
  }

 private:
  std::map<pid_t, int> statuses_;
};

}  // namespace

void CatchStopSignals() {
  int fds[2];
  if (wakeRead < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigemptyset(&caught);
  for (int sig : StopSignals()) {
    // One ignored when the run began (nohup, a shell's background job, a test's SIGXFSZ)
    // stays ignored, and one with a handler of its own (a profiler's SIGPROF) keeps it;
    // SIGINT, SIGTERM and SIGHUP stop a run whatever came before.
    struct sigaction was {};
    ::sigaction(sig, nullptr, &was);
    const bool always = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
    if (!always && was.sa_handler != SIG_DFL && was.sa_handler != OnStop) continue;
    if (::sigaction(sig, &action, nullptr) == 0) sigaddset(&caught, sig);
  }
}

int StopSignal() { return stopSignal; }

RunResult RunImages(const std::vector<ImageTask>& tasks, const Options& options,
                    const RunSettings& settings, const RunEvents& events) {
  RunResult result;
  std::vector<std::vector<Record>> byTask(tasks.size());
  std::deque<std::pair<std::size_t, ImageTask>> queue;
  for (std::size_t i = 0; i < tasks.size(); ++i) queue.emplace_back(i, tasks[i]);
  std::vector<Worker> workers;
  const pid_t self = ::getpid();
  Reaper reaper;

  auto tell = [&](Worker& w, Record r) {
    if (events.record) events.record(r);
    byTask[w.task].push_back(std::move(r));
  };
  // `hold`: a failure the worker reported, told when the worker has ended. It may be the run's
  // stop reaching what the worker started (7za) first, and then it counts for nothing.
  auto take = [&](Worker& w, Record r, bool hold = false) {
    w.received.insert({r.coder, r.predictor});
    if (!w.image) w.image = r;
    if (hold && r.status == Status::Failed) {
      w.held.push_back(std::move(r));
    } else {
      tell(w, std::move(r));
    }
  };
  // Failed records for the slots of a worker's image that nothing measured, with `reason`;
  // `only` limits them to one slot.
  auto fail = [&](Worker& w, const std::string& reason, const std::optional<Slot>& only) {
    std::set<Slot> skip = w.work.skip;
    skip.insert(w.received.begin(), w.received.end());
    for (Record r : FailedRecords(w.work.path, options, skip, reason)) {
      if (only && Slot{r.coder, r.predictor} != *only) continue;
      if (!w.work.folder.empty()) r.folder = w.work.folder;
      if (w.image) {
        r.hash = w.image->hash;
        r.width = w.image->width;
        r.height = w.image->height;
        r.pixels = w.image->pixels;
        r.note = w.image->note;
        r.imageClass = w.image->imageClass;
      }
      take(w, std::move(r));
    }
  };

  auto start = [&](std::size_t index, ImageTask work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      Worker w;
      w.task = index;
      w.work = work;
      fail(w, std::string("cannot start a worker: ") + std::strerror(errno), std::nullopt);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      WorkerMain(fds[1], self, work, options);
    }
    const int forkError = errno;
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      errno = forkError;
      Worker w;
      w.task = index;
      w.work = work;
      fail(w, std::string("cannot start a worker: ") + std::strerror(errno), std::nullopt);
      return;
    }
    ::setpgid(pid, pid);  // also here: whichever of the two runs first
    Worker w;
    w.pid = pid;
    w.fd = fds[0];
    w.task = index;
    w.work = std::move(work);
    workers.push_back(std::move(w));
  };

  auto handleLine = [&](Worker& w, const std::string& line) {
    if (line.size() < 2) return;
    const Json value = Json::parse(line.substr(2), nullptr, false);
    switch (line[0]) {
      case 'S':
        if (value.is_array() && value.size() == 2 && value[0].is_string()) {
          w.step = Slot{value[0].get<std::string>(), value[1].is_number_unsigned()
                                                         ? std::optional(value[1].get<unsigned>())
                                                         : std::nullopt};
          w.stepStart = Clock::now();
        }
        break;
      case 'R': {
        Record r;
        if (RecordFrom(value, r).empty()) {
          r.image = w.work.path;  // its bytes as found: JSON text would change what is not UTF-8
          take(w, std::move(r), true);
        }
        break;
      }
      case 'P':
        if (value.is_string() && events.problem)
          events.problem(w.work.path, value.get<std::string>());
        break;
      default:
        break;
    }
  };

  // A worker's pipe has ended: what it left unmeasured fails or goes to a fresh worker. A worker
  // killed by a stop signal, and the failures it held, count for nothing when the run's own
  // stop follows within a second: the run is being ended, and --resume measures the image.
  auto finish = [&](Worker& w) {
    ::close(w.fd);
    const int status = reaper.Wait(w.pid);
    if (WIFSIGNALED(status) && IsStopSignal(WTERMSIG(status)) &&
        StopComes(std::chrono::seconds(1))) {
      return;
    }
    for (Record& r : w.held) tell(w, std::move(r));
    w.held.clear();
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !w.timedOut;
    if (clean) {
      fail(w, "the worker ended without measuring it", std::nullopt);
      return;
    }
    // Out of memory, it has sent the record of that step: the rest goes to a fresh worker.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kFreshWorker && !w.timedOut) {
      ImageTask again = w.work;
      again.skip.insert(w.received.begin(), w.received.end());
      queue.emplace_front(w.task, std::move(again));
      return;
    }
    const std::string how = w.timedOut ? "stopped after the time limit of " +
                                             std::to_string(std::lround(settings.timeLimit)) + " s"
                            : WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory
                                ? MemoryReason(options.memoryLimit)
                            : WIFSIGNALED(status)
                                ? "crashed (" + platform::ExitDescription(status) + ")"
                                : "ended early (" + platform::ExitDescription(status) + ")";
    if (!w.step || w.step->first == "read") {
      fail(w, "reading the picture " + how, std::nullopt);
      return;
    }
    ImageTask again = w.work;
    again.skip.insert(w.received.begin(), w.received.end());
    if (w.step->first == "pictures") {
      if (events.problem) events.problem(w.work.path, "residual pictures: " + how);
      again.pictures.clear();
    } else if (w.step->first == "convert") {
      // Every coder of that predictor goes without its figure.
      for (const auto* coder : RunCoders(options)) {
        const Slot slot{std::string(coder->name), w.step->second};
        if (coder->kind == coders::CoderKind::Image) continue;
        fail(w, "converting with predictor " + std::to_string(*w.step->second) + " " + how, slot);
        again.skip.insert(slot);
      }
    } else {
      fail(w, w.step->first + ": " + how, w.step);
      again.skip.insert(*w.step);
    }
    queue.emplace_front(w.task, std::move(again));
  };

  while (!queue.empty() || !workers.empty()) {
    if (stopSignal != 0) {
      for (Worker& w : workers) ::kill(-w.pid, SIGKILL);
      for (Worker& w : workers) {
        ::close(w.fd);
        reaper.Wait(w.pid);
      }
      reaper.Drain(std::chrono::milliseconds(500));
      result.signal = stopSignal;
      return result;
    }
    while (workers.size() < std::max(1u, settings.jobs) && !queue.empty()) {
      auto [index, work] = std::move(queue.front());
      queue.pop_front();
      start(index, std::move(work));
    }
    if (workers.empty()) continue;

    std::vector<pollfd> fds;
    for (const Worker& w : workers) fds.push_back({w.fd, POLLIN, 0});
    if (wakeRead >= 0) fds.push_back({wakeRead, POLLIN, 0});
    int timeout = -1;
    const auto now = Clock::now();
    if (settings.timeLimit > 0) {
      for (Worker& w : workers) {
        if (w.timedOut) continue;
        const double left =
            settings.timeLimit - std::chrono::duration<double>(now - w.stepStart).count();
        if (left <= 0) {
          w.timedOut = true;
          ::kill(-w.pid, SIGKILL);
          continue;
        }
        const int ms = static_cast<int>(std::ceil(left * 1000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stopSignal != 0) continue;  // workers that ended with it ended of it
    reaper.Poll();
    if (wakeRead >= 0 && (fds.back().revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = workers.size(); i-- > 0;) {
      Worker& w = workers[i];
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char block[65536];
      const ssize_t got = ::read(w.fd, block, sizeof block);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        w.buffer.append(block, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = w.buffer.find('\n')) != std::string::npos;) {
          handleLine(w, w.buffer.substr(0, nl));
          w.buffer.erase(0, nl + 1);
        }
        if (w.buffer.size() <= kMaxLine) continue;
        ::kill(-w.pid, SIGKILL);  // a worker that talks nonsense is a lost worker
      }
      finish(w);
      workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (stopSignal != 0) {  // it came as the last worker ended of it
    result.signal = stopSignal;
    return result;
  }
  // In the order of the run's coders and predictors, whatever order the workers went in.
  const auto coders = RunCoders(options);
  auto place = [&](const Record& r) {
    std::size_t c = 0, p = 0;
    while (c < coders.size() && coders[c]->name != r.coder) ++c;
    while (p < options.predictors.size() && r.predictor != options.predictors[p]) ++p;
    return std::make_pair(c, p);
  };
  for (auto& records : byTask) {
    std::stable_sort(records.begin(), records.end(),
                     [&](const Record& a, const Record& b) { return place(a) < place(b); });
    for (auto& r : records) result.records.push_back(std::move(r));
  }
  return result;
}

}  // namespace ravek::batch
