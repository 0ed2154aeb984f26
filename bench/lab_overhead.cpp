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
//   lab_overhead WORK [--rounds N] [--against OTHER-RAVEK-BATCH]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/stand_in.hpp"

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
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (std::size_t b = 0; b < binaries.size(); ++b) {
        const Sample s = RunOnce(binaries[b], cases[c], work, standIn);
        if (s.status != 0) std::printf("ravek-batch ended with status %d\n", s.status);
        samples[b][c].push_back(s);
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
  std::printf("goal: wall / all 7za <= 1.02\n");
  fs::remove_all(work);
  return 0;
}
