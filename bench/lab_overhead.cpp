// SPDX-License-Identifier: MIT
// ravek-batch's own cost beside the 7za calls it makes: the wall time of a lab run with the
// 7za formats only, one image at a time, divided by the summed wall times of its 7za calls,
// each timed from inside a stand-in on PATH (timed_7za). Two figures: against every 7za call
// (packing, extracting to check and time the archive, the version banner) and against the
// packing calls alone. The stand-in's own start and end are no part of either side: its cost
// per call, measured beforehand, is taken off ravek-batch's wall time (the raw ratio is
// printed too). Given another ravek-batch, both are run in turn, round after round, so that
// the machine's noisy moments fall on each alike; medians over the rounds.
//
// Where `perf` can record the scheduler's events (root), each round also runs every case
// without the stand-in and times the 7za processes from the events themselves: from the fork
// that starts one to its exit, against ravek-batch's exec and exit. No stand-in, so nothing to
// calibrate and take off.
//
//   lab_overhead WORK [--rounds N] [--against OTHER-RAVEK-BATCH]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/stand_in.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::vector<std::string> options;
  std::vector<std::string> images;
};

struct Sample {
  double wall = 0;    // ravek-batch, start to end
  double all = 0;     // every 7za call
  double pack = 0;    // the "7za a" calls
  double cpu7za = 0;  // the 7za calls' CPU
  int calls = 0;
  int status = 0;
};

Sample RunOnce(const std::string& binary, const Case& c, const fs::path& work,
               const bench::StandIn& standIn) {
  const fs::path json = work / "run.json";
  standIn.ClearLog();
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"--json", json.string()});
  argv.insert(argv.end(), c.images.begin(), c.images.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (const bench::SevenZaCall& call : standIn.Calls()) {
    s.all += call.wall;
    s.cpu7za += call.cpu;
    if (call.word == "a") s.pack += call.wall;
    ++s.calls;
  }
  fs::remove(json);
  fs::remove(json.string() + "l");
  return s;
}

// One run of ravek-batch without the stand-in, timed by the scheduler's events: ravek-batch
// from its exec to its exit, each 7za process (a process that executed a file named 7za) from
// the fork that made it to the exit of the last of its threads. Nothing when perf cannot
// record them.
std::optional<Sample> RunUnderScheduler(const std::string& binary, const Case& c,
                                        const fs::path& work) {
  const fs::path data = work / "sched.data", json = work / "run.json";
  std::vector<std::string> argv = {"perf", "record",
                                   "-q",   "-a",
                                   "-k",   "CLOCK_MONOTONIC",
                                   "-o",   data.string(),
                                   "-e",   "sched:sched_process_fork",
                                   "-e",   "sched:sched_process_exec",
                                   "-e",   "sched:sched_process_exit",
                                   "--",   binary};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), {"--json", json.string()});
  argv.insert(argv.end(), c.images.begin(), c.images.end());
  std::string text;
  try {
    const int status = ravek::platform::RunAndWait(argv);
    fs::remove(json);
    fs::remove(json.string() + "l");
    if (!ravek::platform::EndedWell(status, 0)) return std::nullopt;
    text = ravek::platform::RunAndRead(
        {"perf", "script", "-i", data.string(), "-F", "pid,time,event,trace"}, 256 << 20);
  } catch (const ravek::platform::SpawnError&) {
    return std::nullopt;  // no perf
  }
  fs::remove(data);
  // "  PID  SECONDS: sched:EVENT: FIELDS"
  const std::regex line(R"(^\s*(\d+)\s+([\d.]+):\s+sched:(\w+):\s*(.*)$)");
  const std::regex childPid(R"(child_pid=(\d+))"), exitPid(R"((?:^|\s)pid=(\d+))"),
      file(R"(filename=(\S+))");
  std::map<long, double> forked, exited;
  std::map<long, long> processOf;  // a thread's or process's 7za process
  std::set<long> tree;             // ravek-batch and what descends from it
  std::optional<long> root;
  double start = 0, end = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m, f;
    if (!std::regex_match(l, m, line)) continue;
    const long pid = std::stol(m[1]);
    const double t = std::stod(m[2]);
    const std::string event = m[3], rest = m[4];
    if (event == "sched_process_fork" && std::regex_search(rest, f, childPid)) {
      const long child = std::stol(f[1]);
      if (!tree.contains(pid)) continue;
      tree.insert(child);
      forked[child] = t;
      if (const auto it = processOf.find(pid); it != processOf.end()) processOf[child] = it->second;
    } else if (event == "sched_process_exec" && std::regex_search(rest, f, file)) {
      const std::string name = f[1];
      if (!root && name == binary) {
        root = pid;
        start = t;
        tree.insert(pid);
      }
      if (fs::path(name).filename() == "7za" && tree.contains(pid)) processOf[pid] = pid;
    } else if (event == "sched_process_exit" && std::regex_search(rest, f, exitPid)) {
      const long who = std::stol(f[1]);
      if (root && who == *root) end = t;
      if (const auto it = processOf.find(who); it != processOf.end())
        exited[it->second] = std::max(exited[it->second], t);
    }
  }
  if (!root || end <= start) return std::nullopt;
  Sample s;
  s.wall = end - start;
  for (const auto& [pid, t] : exited) {
    if (const auto it = forked.find(pid); it != forked.end()) {
      s.all += t - it->second;
      ++s.calls;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lab_overhead WORK [--rounds N] [--against OTHER-RAVEK-BATCH]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  int rounds = 5;
  std::vector<std::string> binaries = {RAVEK_BATCH_BINARY};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--against") binaries.push_back(fs::absolute(argv[i + 1]).string());
  }
  const fs::path photos = RAVEK_PHOTOS_DIR;
  std::vector<std::string> grey, all;
  for (const char* name : {"brick", "coins", "grass", "gravel"})
    grey.push_back((photos / (std::string(name) + ".png")).string());
  for (const char* name : {"brick", "chelsea", "coffee", "coins", "grass", "gravel"})
    all.push_back((photos / (std::string(name) + ".png")).string());
  for (const auto& image : all) {
    if (!fs::exists(image)) {
      std::printf("lab overhead skipped: %s is missing\n", image.c_str());
      return 0;
    }
  }
  const std::vector<Case> cases = {
      {"4 grey, -p 0-4", {"-j", "1", "-p", "0-4", "-f", "7z,zip"}, grey},
      {"6 photos, -p 0-19", {"-j", "1", "-f", "7z,zip"}, all},
  };

  // The stand-in first on PATH, the real 7za where PATH found it before.
  fs::create_directories(work / "tmp");
  const bench::StandIn standIn(TIMED_7ZA_BINARY, work);
  if (standIn.Real().empty()) {
    std::printf("lab overhead skipped: no 7za on PATH\n");
    return 0;
  }
  standIn.Enable();
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  const double cost = standIn.Cost();

  // samples[binary][case]
  std::vector<std::vector<std::vector<Sample>>> samples(
      binaries.size(), std::vector<std::vector<Sample>>(cases.size()));
  auto scheduled = samples;
  bool schedulerTimed = true;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t b = 0; b < binaries.size(); ++b) {
        const Sample s = RunOnce(binaries[b], cases[c], work, standIn);
        if (s.status != 0) std::printf("ravek-batch ended with status %d\n", s.status);
        samples[b][c].push_back(s);
        if (!schedulerTimed) continue;
        standIn.Disable();
        const std::optional<Sample> k = RunUnderScheduler(binaries[b], cases[c], work);
        standIn.Enable();
        if (k) {
          scheduled[b][c].push_back(*k);
        } else {
          schedulerTimed = false;
        }
      }
    }
  }

  std::printf(
      "ravek-batch -f 7z,zip -j 1 --json; %d rounds, medians (least - most); the stand-in's own "
      "cost, %.2f ms a call, taken off the wall time\n",
      rounds, 1e3 * cost);
  std::printf("%-8s %-18s %5s %8s %8s %8s %24s %10s %10s\n", "binary", "case", "calls", "wall s",
              "7za s", "pack s", "wall / all 7za", "wall/pack", "raw");
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      std::vector<double> wall, seven, pack, ratio, ratioPack, raw;
      int calls = 0;
      for (const Sample& s : samples[b][c]) {
        const double own = s.wall - s.calls * cost;
        wall.push_back(s.wall);
        seven.push_back(s.all);
        pack.push_back(s.pack);
        ratio.push_back(s.all > 0 ? own / s.all : 0);
        ratioPack.push_back(s.pack > 0 ? own / s.pack : 0);
        raw.push_back(s.all > 0 ? s.wall / s.all : 0);
        calls = s.calls;
      }
      char spread[64];
      std::snprintf(spread, sizeof spread, "%.3f (%.3f - %.3f)", bench::Median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
      std::printf("%-8s %-18s %5d %8.3f %8.3f %8.3f %24s %10.3f %10.3f\n",
                  b == 0 ? "this" : "against", cases[c].name.c_str(), calls, bench::Median(wall),
                  bench::Median(seven), bench::Median(pack), spread, bench::Median(ratioPack),
                  bench::Median(raw));
    }
  }
  if (schedulerTimed) {
    std::printf(
        "\nthe same without the stand-in, timed by the scheduler's events (perf): 7za "
        "from its fork to its exit\n");
    std::printf("%-8s %-18s %5s %8s %8s %24s %10s\n", "binary", "case", "calls", "wall s", "7za s",
                "wall / all 7za", "own ms");
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t b = 0; b < binaries.size(); ++b) {
        std::vector<double> wall, seven, ratio, own;
        int calls = 0;
        for (const Sample& s : scheduled[b][c]) {
          wall.push_back(s.wall);
          seven.push_back(s.all);
          ratio.push_back(s.all > 0 ? s.wall / s.all : 0);
          own.push_back(1e3 * (s.wall - s.all));
          calls = s.calls;
        }
        char spread[64];
        std::snprintf(spread, sizeof spread, "%.3f (%.3f - %.3f)", bench::Median(ratio),
                      *std::min_element(ratio.begin(), ratio.end()),
                      *std::max_element(ratio.begin(), ratio.end()));
        std::printf("%-8s %-18s %5d %8.3f %8.3f %24s %10.1f\n", b == 0 ? "this" : "against",
                    cases[c].name.c_str(), calls, bench::Median(wall), bench::Median(seven), spread,
                    bench::Median(own));
      }
    }
  } else {
    std::printf("\n(not timed by the scheduler's events: perf cannot record them here)\n");
  }
  std::printf("goal: wall / all 7za <= 1.02\n");
  fs::remove_all(work);
  return 0;
}
