// SPDX-License-Identifier: MIT
// A whole conversion run against the plain 64 KiB read/write loop over the same file, for
// every predictor over several rounds (least, median and most time, and the median of its
// ratios to a loop run right before it), with the read and write calls of each; a Go command
// against the archiver alone; and the peak memory of a run for a small and a large input. Every
// figure is printed with its ratio; absolute times vary from run to run. Beside each predictor's
// ratio stands its kernel alone on the same number of rows, in memory, as a share of the loop: the
// least its ratio could be were the reads and writes to cost nothing more than the loop's.
//
//   whole_run_bench WORK [--rounds N] [--kernels NAME]   NAME: x86-64, sse4.2, avx2, avx512
//   whole_run_bench --write-bitmap PATH [WIDTH HEIGHT]   the test bitmap (100 MB), for a profiler
//   whole_run_bench --convert PATH PREDICTOR [TIMES]   TIMES runs on one tool
//   whole_run_bench --go PATH PREDICTOR TIMES   TIMES Go commands with 7za on one tool
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiver.hpp"
#include "bench/machine.hpp"
#include "bench/stand_in.hpp"
#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "platform/byte_file.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The window as a run sees it, without a window: labels and the log kept, messages dropped.
struct QuietDisplay : ravek::Display {
  std::string input, labels[3], log;
  std::string InputPath() override { return input; }
  std::string LabelText(ravek::Label label) override { return labels[static_cast<int>(label)]; }
  void SetLabel(ravek::Label label, std::string_view text, bool) override {
    labels[static_cast<int>(label)] = text;
  }
  void SetLog(std::string_view text) override { log = text; }
  void AppendLog(std::string_view text) override { log += text; }
  void ShowMessage(std::string_view) override {}
};

// Packs nothing: a run that is the conversion alone, not even a program started.
struct NoPacking : ravek::Packer {
  void PackAndReport(ravek::Display&, unsigned) override {}
};

// A fresh tool: working state, display, archiver (or none).
struct Tool {
  explicit Tool(bool pack = true)
      : engine(*state, display, pack ? static_cast<ravek::Packer&>(archiver) : none) {}
  std::unique_ptr<ravek::WorkingState> state = std::make_unique<ravek::WorkingState>();
  QuietDisplay display;
  ravek::ArchiverSettings settings{{"-t7z"}, ".7z", '"'};
  ravek::ArchivePacker archiver{settings};
  NoPacking none;
  ravek::ConversionEngine engine;
  void Run(const std::string& input, unsigned predNo) {
    display.input = input;
    state->PredNo = static_cast<std::uint8_t>(predNo);
    engine.ConvertAndPack();
  }
};

// The time of one run of `body`, in seconds, `before` untimed: the wall clock's.
double Time(const std::function<void()>& body, const std::function<void()>& before = {}) {
  if (before) before();
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same as this process's CPU time, the system's in its calls included: what a conversion
// and the loop themselves cost, which a shared virtual machine's other work moves far less
// than their wall time (no child process runs in either).
double CpuTime(const std::function<void()>& body, const std::function<void()>& before = {}) {
  if (before) before();
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double start = now();
  body();
  return now() - start;
}

// Least, median and most of some times.
struct Spread {
  double least = 0, median = 0, most = 0;
  explicit Spread(const std::vector<double>& times)
      : least(*std::min_element(times.begin(), times.end())),
        median(bench::Median(times)),
        most(*std::max_element(times.begin(), times.end())) {}
};

// A 24-bit bitmap, width x height, that looks a little like a photograph: smooth shading with
// some noise, so that predictors and archivers have something to do.
void WriteBitmap(const std::string& path, int width, int height) {
  const int rowBytes = width * 3;
  const int padded = (rowBytes + 3) / 4 * 4;
  std::vector<std::uint8_t> header(54, 0);
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  header[0] = 'B';
  header[1] = 'M';
  put32(2, static_cast<std::uint32_t>(54 + std::size_t(padded) * height));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  header[26] = 1;
  header[28] = 24;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), 54);
  std::vector<std::uint8_t> row(padded, 0);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        const double v = 128 + 60 * std::sin(x * 0.013 * (c + 1) + y * 0.007) +
                         40 * std::cos((x + y) * 0.004 * (3 - c)) + (noise >> 29);
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
    out.write(reinterpret_cast<const char*>(row.data()), padded);
  }
}

// The most a conversion may take, as a multiple of the loop: the window's predictors 1.3; the
// lab's rows with more arithmetic a sample more.
double GoalOf(std::string_view predictor) {
  if (predictor == "png-paeth" || predictor == "med") return 1.4;
  if (predictor == "rct-med") return 1.6;
  if (predictor == "png-adaptive") return 1.9;
  if (predictor == "gap") return 2.4;
  return 1.3;
}

// The predictor's kernel alone on `rows` rows of the bitmap's width (three rows of its pixels,
// in memory, the same each time): what the conversion's arithmetic costs without its reads and
// writes.
double KernelOnly(const std::string& bitmap, unsigned predNo, int rows) {
  static std::unique_ptr<ravek::WorkingState> s;
  if (!s) {
    s = std::make_unique<ravek::WorkingState>();
    std::ifstream in(bitmap, std::ios::binary);
    std::vector<char> header(54);
    in.read(header.data(), 54);
    const int width =
        static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
    const int padded = (3 * width + 3) / 4 * 4;
    s->Channels = 3;
    s->RowBytes = 3 * width;
    s->BytesRead = s->RowBytes;
    for (std::uint8_t* row : {s->PrevRow2.data(), s->PrevRow, s->RowBuf.data()})
      in.read(reinterpret_cast<char*>(row), padded);
  }
  s->PredNo = static_cast<std::uint8_t>(predNo);
  return CpuTime([&] {
    for (int y = 0; y < rows; ++y) ravek::ApplyPredictor(*s);
  });
}

long PeakKilobytesOfRun(const std::string& self, const std::string& input) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--peak-run", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

// What any program that moves the bytes through itself needs at least: read 64 KiB, write
// them, until the end.
void CopyLoop(const std::string& from, const std::string& to) {
  const ravek::platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  const ravek::platform::UniqueFd out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (in.get() < 0 || out.get() < 0) {
    std::perror("copy loop");
    std::exit(1);
  }
  std::vector<char> block(64 * 1024);
  for (ssize_t got; (got = ::read(in.get(), block.data(), block.size())) > 0;) {
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out.get(), block.data() + done, static_cast<std::size_t>(got - done));
      if (put <= 0) {
        std::perror("copy loop");
        std::exit(1);
      }
      done += put;
    }
  }
}

struct Calls {
  long reads = 0, writes = 0;
};

// The read() and write() calls of this program run with `args`, counted by strace; nullopt
// when strace cannot be started or cannot trace here. The dynamic loader's few reads are in
// every count alike.
std::optional<Calls> CountCalls(const std::string& self, const std::vector<std::string>& args,
                                const fs::path& work) {
  const std::string summary = (work / "strace.txt").string();
  std::vector<std::string> command = {"strace",           "-f", "-c",    "-e",
                                      "trace=read,write", "-o", summary, self};
  command.insert(command.end(), args.begin(), args.end());
  try {
    if (!ravek::platform::EndedWell(ravek::platform::RunAndWait(command), 0)) return std::nullopt;
  } catch (const ravek::platform::SpawnError&) {
    return std::nullopt;
  }
  // "% time  seconds  usecs/call  calls  [errors]  syscall": the calls are the fourth column.
  std::ifstream in(summary);
  Calls calls;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5) continue;
    if (w.back() == "read") calls.reads = std::atol(w[3].c_str()), seen = true;
    if (w.back() == "write") calls.writes = std::atol(w[3].c_str()), seen = true;
  }
  fs::remove(summary);
  if (!seen) return std::nullopt;
  return calls;
}

void CountLine(const std::string& what, long calls, long loopCalls) {
  const std::string against = "x loop (" + std::to_string(loopCalls) + ")";
  std::printf("%-44s %10ld     %-18s %8.3f\n", what.c_str(), calls, against.c_str(),
              loopCalls > 0 ? static_cast<double>(calls) / static_cast<double>(loopCalls) : 0.0);
}

void Line(const char* what, double value, const char* unit, const char* against, double base,
          const char* goal, bool met) {
  std::printf("%-44s %10.3f %-3s %-18s %8.3f  %-16s %s\n", what, value, unit, against, value / base,
              goal, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  bench::UseKernelsOfArguments(argc, argv);
  // The runs whose peak memory or system calls are counted, each in a process of its own.
  if (argc == 3 && std::string(argv[1]) == "--peak-run") {
    Tool tool;
    tool.Run(argv[2], 0);
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--convert") {
    Tool tool(false);
    for (int i = 0; i < (argc == 5 ? std::atoi(argv[4]) : 1); ++i)
      tool.Run(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "--go") {
    Tool tool;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
      fs::remove(std::string(argv[2]) + ".7z");
      tool.Run(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    }
    return 0;
  }
  if ((argc == 3 || argc == 5) && std::string(argv[1]) == "--write-bitmap") {
    WriteBitmap(argv[2], argc == 5 ? std::atoi(argv[3]) : 4000,
                argc == 5 ? std::atoi(argv[4]) : 8334);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--loop") {
    CopyLoop(argv[2], argv[3]);
    return 0;
  }
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "bench-work");
  int rounds = 5;
  if (argc == 4 && std::string(argv[2]) == "--rounds") rounds = std::max(1, std::atoi(argv[3]));
  fs::create_directories(work);
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin / "7za") << "#!/bin/sh\n: > \"$5\"\n";  // only an empty archive
    fs::permissions(bin / "7za", fs::perms::owner_all);
  }
  const std::string realPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string standInPath = bin.string() + ":" + realPath;

  // 1. The conversion alone (no packing step) of a 100 MB bitmap with every predictor, against
  // the plain 64 KiB loop over the same file. Each round times every predictor once, each right
  // after a loop of its own: a predictor's ratio is the median of its rounds' ratios to the loop
  // just before it, which a machine whose load drifts from one second to the next moves far
  // less than a ratio of medians taken minutes apart.
  const std::string big = (work / "big.bmp").string();
  const std::string copy = (work / "copy").string();
  WriteBitmap(big, 4000, 8334);
  // Like the loop, each run starts without the files it writes.
  const auto removeSideFiles = [&] {
    for (const char* suffix : {"1", "2", "3", ".header", ".7z"}) fs::remove(big + suffix);
  };
  Tool tool(false);
  const auto predictors = ravek::Predictors();
  std::vector<double> loopTimes;
  std::vector<std::vector<double>> runTimes(predictors.size()), ratios(predictors.size()),
      kernelTimes(predictors.size());
  for (int round = 0; round < rounds; ++round) {
    for (const ravek::Predictor& p : predictors) {
      loopTimes.push_back(CpuTime([&] { CopyLoop(big, copy); }, [&] { fs::remove(copy); }));
      runTimes[p.number].push_back(CpuTime([&] { tool.Run(big, p.number); }, removeSideFiles));
      ratios[p.number].push_back(runTimes[p.number].back() / loopTimes.back());
    }
    for (const ravek::Predictor& p : predictors)
      kernelTimes[p.number].push_back(KernelOnly(big, p.number, 8334));
  }
  fs::remove(copy);
  removeSideFiles();
  const Spread loop(loopTimes);
  std::printf("%s\n", bench::MachineLine().c_str());
  std::printf(
      "Conversion of a 100 MB 24-bit bitmap, no packing step, %d rounds (CPU seconds, the "
      "system's included)\n",
      rounds);
  std::printf("%-14s %8s %8s %8s %12s %14s  %s\n", "", "least", "median", "most", "x loop",
              "kernel x loop", "goal");
  std::printf("%-14s %8.3f %8.3f %8.3f\n", "64 KiB loop", loop.least, loop.median, loop.most);
  unsigned slowest = 0;
  int missed = 0;
  for (const ravek::Predictor& p : predictors) {
    const Spread run(runTimes[p.number]);
    const double ratio = bench::Median(ratios[p.number]);
    if (run.median > bench::Median(runTimes[slowest])) slowest = p.number;
    const double goal = GoalOf(p.name);
    missed += ratio <= goal ? 0 : 1;
    const double kernel = bench::Median(kernelTimes[p.number]) / loop.median;
    std::printf("%-14s %8.3f %8.3f %8.3f %12.3f %14.3f  %s (<= %.1f)\n",
                std::string(p.name).c_str(), run.least, run.median, run.most, ratio, kernel,
                ratio <= goal ? "met" : "MISSED", goal);
  }
  std::printf("%d of %zu predictors above their goal (the median of each round's ratio)\n\n",
              missed, predictors.size());

  // The calls behind those times: the conversion alone against the loop.
  std::printf("%-44s %10s     %-18s %8s\n", "system calls", "calls", "against", "ratio");
  const std::string self = fs::canonical("/proc/self/exe").string();
  const auto loopCalls = CountCalls(self, {"--loop", big, copy}, work);
  fs::remove(copy);
  const auto calls0 = CountCalls(self, {"--convert", big, "0"}, work);
  removeSideFiles();
  const auto callsSlow = CountCalls(self, {"--convert", big, std::to_string(slowest)}, work);
  removeSideFiles();
  if (loopCalls && calls0 && callsSlow) {
    const std::string slowShort = std::string(ravek::PredictorName(slowest));
    CountLine("read() calls, run p0", calls0->reads, loopCalls->reads);
    CountLine("write() calls, run p0", calls0->writes, loopCalls->writes);
    CountLine("read() calls, run " + slowShort, callsSlow->reads, loopCalls->reads);
    CountLine("write() calls, run " + slowShort, callsSlow->writes, loopCalls->writes);
  } else {
    std::printf("%-44s %s\n", "read()/write() calls",
                "not counted: strace is missing or cannot trace");
  }
  std::printf("\n");

  // 2. A Go command with the real 7za on a 768 x 512 photograph-like bitmap, in a running
  // window (one tool for every round), against that 7za call as the timing stand-in saw it.
  // ravek's share is the rest of the command's time, less the stand-in's own cost; "raw"
  // keeps that cost in. The archive is removed before each.
  std::printf("%-44s %10s %-3s %-18s %8s  %-16s %s\n", "measure", "value", "", "against", "ratio",
              "goal", "");
  const std::string photo = (work / "photo.bmp").string();
  WriteBitmap(photo, 768, 512);
  const unsigned goPredictor = 14;
  Tool go;
  const bench::StandIn standIn(TIMED_7ZA_BINARY, work);
  if (standIn.Real().empty()) {
    std::printf("Go command not measured: no 7za on PATH\n");
  } else {
    standIn.Enable();
    const double cost = standIn.Cost();
    std::vector<double> goTimes, archiverTimes, shares, rawShares;
    for (int round = 0; round < std::max(rounds, 7); ++round) {
      standIn.ClearLog();
      const double wall =
          Time([&] { go.Run(photo, goPredictor); }, [&] { fs::remove(photo + ".7z"); });
      const auto calls = standIn.Calls();
      const double archiver = calls.empty() ? 0 : calls[0].wall;
      goTimes.push_back(wall);
      archiverTimes.push_back(archiver);
      shares.push_back((wall - archiver - cost) / wall);
      rawShares.push_back((wall - archiver) / wall);
    }
    standIn.Disable();
    const double share = bench::Median(shares);
    std::printf("%-44s %10.3f s\n", "7za inside the Go command (median)",
                bench::Median(archiverTimes));
    Line("Go command, s1pae, real 7za (median)", bench::Median(goTimes), "s", "x 7za",
         bench::Median(archiverTimes), "", true);
    std::printf("%-44s %10.3f ms\n", "the stand-in's own cost a call", 1e3 * cost);
    std::printf("%-44s %10.2f %%   %-18s %8s  %-16s %s\n", "ravek's share of the Go command",
                100 * share, "", "", "<= 1 %", share <= 0.01 ? "met" : "MISSED");
    std::printf("%-44s %10.2f %%\n", "the same share, the stand-in's cost kept in",
                100 * bench::Median(rawShares));
  }

  // 3. Peak memory of a run on 1 MB and on 100 MB.
  const std::string small = (work / "small.bmp").string();
  WriteBitmap(small, 600, 555);
  ::setenv("PATH", standInPath.c_str(), 1);
  const long peakSmall = PeakKilobytesOfRun(self, small);
  const long peakBig = PeakKilobytesOfRun(self, big);
  ::setenv("PATH", realPath.c_str(), 1);
  std::printf("%-44s %10ld KB\n", "peak memory of a run, 1 MB input", peakSmall);
  std::printf("%-44s %10ld KB  %-18s %8ld  %-16s %s\n", "peak memory of a run, 100 MB input",
              peakBig, "difference (KB)", peakBig - peakSmall, "<= 1024 KB",
              std::labs(peakBig - peakSmall) <= 1024 ? "met" : "MISSED");

  fs::remove_all(work);
  return 0;
}
