// A whole conversion run against copying the same file, a Go command against the archiver
// alone, and the peak memory of a run for a small and a large input. Every figure is printed
// with its ratio; absolute times vary from run to run.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <string>
#include <vector>

#include "archive/archiver.hpp"
#include "engine/capturing_display.hpp"
#include "engine/conversion.hpp"
#include "engine/predictors.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh tool: working state, display, archiver.
struct Tool {
  std::unique_ptr<ravek::WorkingState> state = std::make_unique<ravek::WorkingState>();
  ravek::CapturingDisplay display;
  ravek::ArchiverSettings settings{"-t7z", ".7z", '"'};
  ravek::ArchivePacker packer{settings};
  ravek::ConversionEngine engine{*state, display, packer};
  void Run(const std::string& input, unsigned predNo) {
    display.input = input;
    state->PredNo = static_cast<std::uint8_t>(predNo);
    engine.ConvertAndPack();
  }
};

// Best of `times` runs, in seconds.
double Best(int times, const std::function<void()>& body,
            const std::function<void()>& before = {}) {
  double best = 1e30;
  for (int i = 0; i < times; ++i) {
    if (before) before();
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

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

void Line(const char* what, double value, const char* unit, const char* against, double base,
          const char* goal, bool met) {
  std::printf("%-44s %10.3f %-3s %-18s %8.3f  %-16s %s\n", what, value, unit, against, value / base,
              goal, met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--peak-run") {
    Tool tool;
    tool.Run(argv[2], 0);
    return 0;
  }
  const fs::path work = fs::absolute(argc > 1 ? argv[1] : "bench-work");
  fs::create_directories(work);
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  {
    std::ofstream(bin / "7za") << "#!/bin/sh\n: > \"$5\"\n";  // only an empty archive
    fs::permissions(bin / "7za", fs::perms::owner_all);
  }
  const std::string realPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string standInPath = bin.string() + ":" + realPath;

  std::printf("%-44s %14s %-18s %8s  %-16s %s\n", "measure", "value", "against", "ratio", "goal",
              "");

  // 1. A whole run without the archiver on a 100 MB bitmap, against cp on the same disk.
  const std::string big = (work / "big.bmp").string();
  WriteBitmap(big, 4000, 8334);
  const double copy = Best(
      3,
      [&] {
        ravek::platform::RunAndWait({"cp", big, (work / "copy").string()});
      },
      [&] { fs::remove(work / "copy"); });
  // cp copies inside the kernel (copy_file_range) and never sees the bytes; dd with the row
  // size moves them through a program as ravek must, read by read and write by write.
  const double userCopy = Best(
      3,
      [&] {
        ravek::platform::RunAndWait(
            {"dd", "if=" + big, "of=" + (work / "copy").string(), "bs=12000"});
      },
      [&] { fs::remove(work / "copy"); });
  fs::remove(work / "copy");
  ::setenv("PATH", standInPath.c_str(), 1);
  // Like the copy, each run starts without the files it writes.
  const auto removeSideFiles = [&] {
    for (const char* suffix : {"1", "2", "3", ".header", ".7z"}) fs::remove(big + suffix);
  };
  Tool tool;
  std::vector<double> perPredictor(ravek::kPredictorCount);
  for (unsigned p = 0; p < ravek::kPredictorCount; ++p) {
    perPredictor[p] = Best(
        1, [&] { tool.Run(big, p); }, removeSideFiles);
  }
  const auto slowest = static_cast<unsigned>(
      std::max_element(perPredictor.begin(), perPredictor.end()) - perPredictor.begin());
  const double run0 = Best(
      3, [&] { tool.Run(big, 0); }, removeSideFiles);
  const double runSlow = Best(
      3, [&] { tool.Run(big, slowest); }, removeSideFiles);
  ::setenv("PATH", realPath.c_str(), 1);
  std::printf("%-44s %10.3f s\n", "cp of the 100 MB bitmap", copy);
  std::printf("%-44s %10.3f s\n", "dd of the same, 12,000-byte blocks", userCopy);
  const std::string slowName =
      "run, no archiver, slowest (" + std::string(ravek::PredictorName(slowest)) + ")";
  Line("run, no archiver, p0", run0, "s", "x cp", copy, "<= 1.3 x cp", run0 <= 1.3 * copy);
  Line(slowName.c_str(), runSlow, "s", "x cp", copy, "<= 1.3 x cp", runSlow <= 1.3 * copy);
  Line("run, no archiver, p0", run0, "s", "x dd", userCopy, "<= 1.3 x dd", run0 <= 1.3 * userCopy);
  Line(slowName.c_str(), runSlow, "s", "x dd", userCopy, "<= 1.3 x dd", runSlow <= 1.3 * userCopy);
  removeSideFiles();

  // 2. A Go command with the real 7za on a 768 x 512 photograph-like bitmap, against the same
  // 7za command alone on the same side files. The archive is removed before each.
  const std::string photo = (work / "photo.bmp").string();
  WriteBitmap(photo, 768, 512);
  const unsigned goPredictor = 14;
  Tool go;
  const double goTime = Best(
      5, [&] { go.Run(photo, goPredictor); }, [&] { fs::remove(photo + ".7z"); });
  const auto args = ravek::ArchiverArguments(go.settings, photo);
  const double archiverTime = Best(
      5, [&] { ravek::platform::RunAndWait(args); }, [&] { fs::remove(photo + ".7z"); });
  // ravek's own part, without the noise of subtracting two archiver times: the same run with
  // the stand-in archiver.
  ::setenv("PATH", standInPath.c_str(), 1);
  const double ownTime = Best(
      5, [&] { go.Run(photo, goPredictor); }, [&] { fs::remove(photo + ".7z"); });
  ::setenv("PATH", realPath.c_str(), 1);
  const double share = ownTime / goTime;
  std::printf("%-44s %10.3f s\n", "7za alone on the side files", archiverTime);
  Line("Go command, s1pae, real 7za", goTime, "s", "x 7za alone", archiverTime, "", true);
  std::printf("%-44s %10.3f s\n", "the same run without packing", ownTime);
  std::printf("%-44s %10.2f %%   %-18s %8s  %-16s %s\n", "ravek's share of the Go command",
              100 * share, "", "", "<= 2 %", share <= 0.02 ? "met" : "MISSED");

  // 3. Peak memory of a run on 1 MB and on 100 MB.
  const std::string small = (work / "small.bmp").string();
  WriteBitmap(small, 600, 555);
  ::setenv("PATH", standInPath.c_str(), 1);
  const std::string self = fs::canonical("/proc/self/exe").string();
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
