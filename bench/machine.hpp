// SPDX-License-Identifier: MIT
// The machine a benchmark's figures came from, and the build of the row kernels they ran on:
// a `--kernels NAME` argument chooses another build than the widest the processor has.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "engine/predictors.hpp"

namespace bench {

// One field of the first processor in /proc/cpuinfo ("model name", "cpu MHz"), or "?".
inline std::string CpuInfo(const std::string& field) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size(), field) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "?";
}

// "processor: NAME, N cores, F MHz (now); kernels: BUILD of x86-64, ...", one line.
inline std::string MachineLine() {
  std::string builds;
  for (const ravek::KernelBuild b : ravek::KernelBuildsHere())
    builds += (builds.empty() ? "" : ", ") + std::string(ravek::KernelBuildName(b));
  return "processor: " + CpuInfo("model name") + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + CpuInfo("cpu MHz") +
         " MHz (now); kernels: " +
         std::string(ravek::KernelBuildName(ravek::CurrentKernelBuild())) +
         " (this processor runs " + builds + ")";
}

// Takes `--kernels NAME` out of argv (argc shrinks) and runs the rows on that build. Exits with
// a message on a name without a build or a build the processor cannot run.
inline void UseKernelsOfArguments(int& argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--kernels") != 0) continue;
    const auto build = ravek::KernelBuildByName(argv[i + 1]);
    try {
      if (!build) throw std::runtime_error(std::string("no kernel build named ") + argv[i + 1]);
      ravek::UseKernelBuild(*build);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(2);
    }
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    return;
  }
}

}  // namespace bench
