// SPDX-License-Identifier: MIT
// The timing stand-in for 7za (timed_7za) as the benchmarks use it: first on PATH, the real
// 7za behind it, every call's time in a log. Its own start and end cost something that a
// direct call of 7za would not: Cost() measures that once, so that it can be taken off.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct SevenZaCall {
  std::string word;  // "a", "x", "-"
  double wall = 0, cpu = 0;
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class StandIn {
 public:
  // Copies the stand-in to WORK/timed/7za; Enable() puts it first on PATH. Empty Real() when
  // PATH has no 7za.
  StandIn(const std::filesystem::path& binary, const std::filesystem::path& work)
      : bin_(work / "timed"), log_(work / "7za.log") {
    namespace fs = std::filesystem;
    fs::create_directories(bin_);
    fs::copy_file(binary, bin_ / "7za", fs::copy_options::overwrite_existing);
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::istringstream dirs(path_);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && ::access((fs::path(dir) / "7za").c_str(), X_OK) == 0) {
        real_ = (fs::path(dir) / "7za").string();
        break;
      }
    }
    ::setenv("RAVEK_7ZA_LOG", log_.c_str(), 1);
  }
  const std::string& Real() const { return real_; }
  void Enable() const {
    ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
    ::setenv("RAVEK_REAL_7ZA", real_.c_str(), 1);
  }
  void Disable() const { ::setenv("PATH", path_.c_str(), 1); }
  void ClearLog() const { std::filesystem::remove(log_); }
  std::vector<SevenZaCall> Calls() const {
    std::vector<SevenZaCall> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      SevenZaCall call;
      if (words >> call.word >> call.wall >> call.cpu) calls.push_back(call);
    }
    return calls;
  }

  // What the stand-in adds to each call, in seconds: a call of it, started and reaped as
  // ravek does, less the time it reports for the program it ran (`true`), median of 41.
  double Cost() const {
    std::vector<double> outer, inner;
    const std::string stand = (bin_ / "7za").string();
    ::setenv("RAVEK_REAL_7ZA", "/bin/true", 1);
    for (int i = 0; i < 41; ++i) {
      ClearLog();
      char* args[] = {const_cast<char*>(stand.c_str()), nullptr};
      const auto start = std::chrono::steady_clock::now();
      pid_t pid = -1;
      if (::posix_spawn(&pid, stand.c_str(), nullptr, nullptr, args, environ) != 0) return 0;
      int status = 0;
      ::waitpid(pid, &status, 0);
      outer.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      const auto calls = Calls();
      inner.push_back(calls.empty() ? 0 : calls[0].wall);
    }
    ::setenv("RAVEK_REAL_7ZA", real_.c_str(), 1);
    ClearLog();
    return std::max(0.0, Median(outer) - Median(inner));
  }

 private:
  std::filesystem::path bin_, log_;
  std::string path_, real_;
};

}  // namespace bench
