// SPDX-License-Identifier: MIT
// One whole lab run of ravek-batch over the test photographs: every 7za format and stream
// coder, five image codecs and the entropy. Prints the wall time, the CPU time of ravek-batch
// and every program it started, how busy that kept the cores, and each coder's share of the
// summed encode and decode seconds, and the floor no run can go below: the coders' own CPU
// time divided by the cores. Given -j values, the same run once per value, to choose
// ravek-batch's default number of workers.
//
//   lab_bench WORK [--times K] [JOBS...]
//
// Each configuration is run K times (default 1) and its fastest run counts. Without JOBS,
// ravek-batch runs with its default.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLabOptions = {
    "-q", "-f", "7z,zip,xz,zstd,brotli,bzip2", "--codecs", "png,jpegls,webp,jxl,j2k", "--entropy"};

struct Outcome {
  double wall = 0, cpu = 0;  // seconds
  int status = 0;            // ravek-batch's exit status
};

// Runs `argv` to its end. The CPU time is the child's and that of every process it waited
// for (each 7za), as wait4 reports them on Linux.
Outcome RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome out;
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  out.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// The number after `"key":` in `object` (a blank after the colon or not), 0 when absent.
double NumberField(const std::string& object, const std::string& key) {
  const auto at = object.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atof(object.c_str() + at + key.size() + 3);
}

// The text after `"key":` and its opening quote up to the next quote (coder names hold no
// escapes).
std::string TextField(const std::string& object, const std::string& key) {
  const auto at = object.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  const auto begin = object.find('"', at + key.size() + 3) + 1;
  return object.substr(begin, object.find('"', begin) - begin);
}

// Each coder's summed encode and decode seconds over the JSON report's totals, which are one
// object per line: {"coder": "7z", ..., "encode_s": 1.5, "decode_s": 0.2, ...}.
std::map<std::string, double> CoderSeconds(const std::string& jsonPath) {
  std::ifstream in(jsonPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  std::map<std::string, double> seconds;
  const auto totals = json.find("\"totals\":");
  if (totals == std::string::npos) return seconds;
  const auto end = json.find(']', totals);
  for (auto open = json.find('{', totals); open < end; open = json.find('{', open + 1)) {
    const std::string object = json.substr(open, json.find('}', open) - open);
    seconds[TextField(object, "coder")] +=
        NumberField(object, "encode_s") + NumberField(object, "decode_s");
  }
  return seconds;
}

// The CPU seconds the coders themselves used, encoding and decoding, summed over the JSON
// report's records (7za's as the process used them, its threads included); the totals, which
// sum the same times again, are left out.
double CoderCpuSeconds(const std::string& jsonPath) {
  std::ifstream in(jsonPath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const std::size_t records = json.find("\"records\":");
  const std::size_t totals = json.find("\"totals\":");
  if (records == std::string::npos) return 0;
  double sum = 0;
  for (const char* key : {"\"encode_cpu_s\":", "\"decode_cpu_s\":"}) {
    const std::string k = key;
    for (auto at = json.find(k, records); at < totals; at = json.find(k, at + 1))
      sum += std::atof(json.c_str() + at + k.size());
  }
  return sum;
}

unsigned Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lab_bench WORK [--times K] [JOBS...]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  int times = 1;
  std::vector<std::string> jobs;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--times" && i + 1 < argc) {
      times = std::max(1, std::atoi(argv[++i]));
    } else {
      jobs.emplace_back(argv[i]);
    }
  }
  if (jobs.empty()) jobs.emplace_back();  // ravek-batch's default

  const fs::path photos = RAVEK_PHOTOS_DIR;
  std::vector<std::string> images;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(photos, ec)) {
    if (entry.path().extension() == ".png") images.push_back(entry.path().string());
  }
  if (images.empty()) {
    std::printf("lab run skipped: no photographs in %s\n", photos.c_str());
    return 0;
  }
  std::sort(images.begin(), images.end());

  // ravek-batch's private folders go into the work folder, not into the shared /tmp.
  fs::create_directories(work / "tmp");
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
  const unsigned cores = Cores();
  std::printf(
      "%zu photographs, -f 7z,zip,xz,zstd,brotli,bzip2 --codecs png,jpegls,webp,jxl,j2k "
      "--entropy; %u cores; best of %d\n",
      images.size(), cores, times);
  std::printf("%-12s %10s %10s %10s %10s  %-22s %s\n", "jobs", "wall s", "x first", "cpu s",
              "cpu/wall", "goal", "");

  // Round after round, each configuration once per round, so that a noisy stretch of the
  // machine does not fall on one configuration alone.
  std::map<std::string, double> shares;
  double coderCpu = 0;
  std::vector<Outcome> best(jobs.size());
  for (auto& b : best) b.wall = 1e30;
  const std::string json = (work / "lab.json").string();
  for (int t = 0; t < times; ++t) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      std::vector<std::string> command = {RAVEK_BATCH_BINARY};
      command.insert(command.end(), kLabOptions.begin(), kLabOptions.end());
      if (!jobs[k].empty()) command.insert(command.end(), {"-j", jobs[k]});
      command.insert(command.end(), {"--json", json});
      command.insert(command.end(), images.begin(), images.end());
      const Outcome o = RunChild(command);
      if (o.status != 0) std::printf("ravek-batch ended with status %d\n", o.status);
      if (o.wall < best[k].wall) {
        best[k] = o;
        if (k == 0) {
          shares = CoderSeconds(json);
          coderCpu = CoderCpuSeconds(json);
        }
      }
      fs::remove(json);
      fs::remove(json + "l");  // the records file beside it
    }
  }
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const double busy = best[k].cpu / best[k].wall;
    // Every core busy: within a tenth of all of them.
    const bool met = busy >= 0.9 * cores;
    char goal[32];
    std::snprintf(goal, sizeof goal, ">= %.1f (0.9 x cores)", 0.9 * cores);
    std::printf("%-12s %10.1f %10.3f %10.1f %10.2f  %-22s %s\n",
                jobs[k].empty() ? "default" : jobs[k].c_str(), best[k].wall,
                best[k].wall / best[0].wall, best[k].cpu, busy, goal, met ? "met" : "MISSED");
  }

  // No run can be shorter than the coders' own CPU time spread over every core.
  const double floor = coderCpu / cores;
  std::printf(
      "\nfloor of the run of -j %s: the coders' own CPU, %.1f s, over %u cores = %.1f s; "
      "the run took %.3f x that\n",
      jobs.front().empty() ? "default" : jobs.front().c_str(), coderCpu, cores, floor,
      floor > 0 ? best[0].wall / floor : 0.0);

  double sum = 0;
  for (const auto& [coder, seconds] : shares) sum += seconds;
  std::vector<std::pair<std::string, double>> sorted(shares.begin(), shares.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  std::printf("\neach coder's share of the summed encode + decode seconds (%.1f s, run of -j %s)\n",
              sum, jobs.front().empty() ? "default" : jobs.front().c_str());
  for (const auto& [coder, seconds] : sorted) {
    std::printf("  %-10s %8.1f s %6.1f %%\n", coder.c_str(), seconds,
                sum > 0 ? 100 * seconds / sum : 0.0);
  }
  fs::remove_all(work);
  return 0;
}
