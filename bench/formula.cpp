// SPDX-License-Identifier: MIT
// The med row written as a formula against the built-in med row, over 100 MB pictures. The rows
// alone: 24-bit (8-bit samples as bytes, the built-in row's byte kernel with the conversion's
// row moves and plane copies) and 16-bit, grey and RGB (the built-in wide row). And the whole
// conversion of a 24-bit bitmap in memory: ConvertFormulaRow against ConversionEngine::Convert.
// Goal: the formula within 2x. Each figure on the AVX2 and the AVX-512 build of the kernels
// (those the processor runs), or on the one build named.
//
//   formula_bench [--kernels NAME]   NAME: x86-64, sse4.2, avx2, avx512
#include "engine/formula.hpp"

#include <malloc.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/machine.hpp"
#include "engine/conversion.hpp"
#include "engine/formula_catalogue.hpp"
#include "engine/plane_sink.hpp"
#include "engine/predictors.hpp"
#include "engine/row_source.hpp"
#include "engine/wide_rows.hpp"
#include "engine/working_state.hpp"

namespace {

constexpr double kBytes = 100e6;
constexpr int kRepetitions = 5;

// A smooth picture with noise, samples below 2^bits.
std::vector<std::uint16_t> Picture(std::uint32_t width, std::uint32_t height, int channels,
                                   int bits) {
  std::vector<std::uint16_t> samples(std::size_t{width} * height * std::size_t(channels));
  std::uint32_t x = 7;
  const std::uint32_t most = (1u << bits) - 1, scale = 1u << (bits - 8);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t k = 0; k < width; ++k) {
      for (int c = 0; c < channels; ++c, ++i) {
        x = x * 1664525u + 1013904223u;
        samples[i] = static_cast<std::uint16_t>(
            std::min(most, ((k / 9 + y / 7 + std::uint32_t(c) * 40) % 200 + (x >> 29)) * scale));
      }
    }
  }
  return samples;
}

// The thread's CPU time, in seconds: steadier than wall time on a machine others share.
double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The least CPU time of a few runs, in seconds.
double Seconds(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < kRepetitions; ++i) {
    const double start = CpuSeconds();
    run();
    best = std::min(best, CpuSeconds() - start);
  }
  return best;
}

// The built-in row on bytes as the conversion runs it: each row read into RowBuf, the areas
// moved up a row, the kernel, each plane's bytes copied out.
double BuiltInBytes(const ravek::Predictor& row, const std::vector<std::uint8_t>& picture,
                    std::uint32_t width, std::uint32_t height, int channels,
                    std::vector<std::vector<std::uint8_t>>& planes) {
  const auto s = std::make_unique<ravek::WorkingState>();
  const std::size_t rowBytes = std::size_t{width} * std::size_t(channels);
  s->Channels = channels;
  s->RowBytes = static_cast<std::int32_t>(rowBytes);
  s->PredNo = static_cast<std::uint8_t>(row.number);
  return Seconds([&] {
    // The planes made here, as the formula makes its own.
    planes.assign(std::size_t(channels), {});
    for (auto& plane : planes) plane.resize(std::size_t{width} * height);
    // Zeros above the picture: the area that is PrevRow once the first row has moved in.
    std::fill_n(s->RowBuf.data(), rowBytes, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* const above = s->RowBuf.data();
      s->RowBuf = ravek::Area(s->PrevRow, ravek::kAreaBytes);
      s->PrevRow = above;
      std::memcpy(s->RowBuf.data(), picture.data() + y * rowBytes, rowBytes);
      s->BytesRead = static_cast<std::int32_t>(rowBytes);
      ravek::ApplyPredictor(*s);
      for (int c = 0; c < channels; ++c) {
        std::memcpy(planes[std::size_t(c)].data() + std::size_t{y} * std::size_t(s->OutLen),
                    s->PlaneBuf[std::size_t(c) + 1].data(), std::size_t(s->OutLen));
      }
    }
  });
}

// The formula on bytes, row by row, into planes made here as the built-in row's are.
double FormulaBytes(const ravek::Formula& formula, const std::vector<std::uint8_t>& picture,
                    std::uint32_t width, std::uint32_t height, int channels,
                    std::vector<std::vector<std::uint8_t>>& planes) {
  const std::size_t rowBytes = std::size_t{width} * std::size_t(channels);
  return Seconds([&] {
    planes.assign(std::size_t(channels), {});
    for (auto& plane : planes) plane.resize(std::size_t{width} * height);
    ravek::FormulaRowRunner rows(formula, width, channels, 8, ravek::Layout::Planar);
    std::uint8_t* outs[3] = {};
    for (std::uint32_t y = 0; y < height; ++y) {
      for (int c = 0; c < channels; ++c)
        outs[c] = planes[std::size_t(c)].data() + std::size_t{y} * width;
      rows.Next(picture.data() + y * rowBytes, outs);
    }
  });
}

// A 24-bit bitmap of those pixels (rows of a multiple of 4 bytes: no padding).
std::vector<std::uint8_t> Bitmap24(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                   std::uint32_t height) {
  std::vector<std::uint8_t> bmp(54 + pixels.size());
  std::copy(pixels.begin(), pixels.end(), bmp.begin() + 54);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put(2, std::uint32_t(54 + pixels.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, std::uint32_t(pixels.size()), 4);
  return bmp;
}

// "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC ...": the system's kernel and its build.
std::string SystemLine() {
  utsname u{};
  if (::uname(&u) != 0) return "system: ?";
  return std::string("system: ") + u.sysname + " " + u.release + " " + u.version;
}

struct Figure {
  std::string build, what;
  double builtIn, formula;
};

}  // namespace

int main(int argc, char** argv) {
  const int given = argc;
  bench::UseKernelsOfArguments(argc, argv);
  std::vector<ravek::KernelBuild> builds;
  if (argc != given) {
    builds.push_back(ravek::CurrentKernelBuild());
  } else {
    for (const ravek::KernelBuild b : ravek::KernelBuildsHere()) {
      if (b == ravek::KernelBuild::Avx2 || b == ravek::KernelBuild::Avx512) builds.push_back(b);
    }
    if (builds.empty()) builds.push_back(ravek::CurrentKernelBuild());
  }
  // Large blocks from the heap and kept there when freed: every run after the first writes to
  // pages already mapped, as in a process that converts picture after picture. (A fresh
  // mapping's first touch costs more than the rows on some virtual machines.)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const ravek::Predictor* med = ravek::PredictorByName("med");
  if (med == nullptr) return 1;
  const std::string text = "median(W, N, W + N - NW)";
  const ravek::Formula formula = ravek::Formula::Parse(text);
  const ravek::Predictor& fmed = ravek::AddFormulaRow("fmed", formula, ravek::Layout::Planar);

  // 24-bit: 5800 x 5800 x 3 bytes; 16-bit: 50 million samples, grey and RGB.
  const std::uint32_t width = 5800, height = 5800;
  const std::vector<std::uint16_t> samples = Picture(width, height, 3, 8);
  const std::vector<std::uint8_t> bytes(samples.begin(), samples.end());
  const std::vector<std::uint8_t> bmp = Bitmap24(bytes, width, height);
  std::vector<std::vector<std::uint16_t>> wide(2);
  for (const int channels : {1, 3}) {
    const std::uint32_t side = channels == 1 ? 7072 : 4083;
    wide[channels / 3] = Picture(side, side, channels, 16);
  }

  std::vector<Figure> figures;
  for (const ravek::KernelBuild build : builds) {
    ravek::UseKernelBuild(build);
    const std::string name(ravek::KernelBuildName(build));
    {
      std::vector<std::vector<std::uint8_t>> want, got;
      const double builtIn = BuiltInBytes(*med, bytes, width, height, 3, want);
      const double mine = FormulaBytes(formula, bytes, width, height, 3, got);
      if (got != want) std::printf("the residuals differ (24-bit rows)\n");
      figures.push_back({name, "24-bit rows", builtIn, mine});
    }
    for (const int channels : {1, 3}) {
      const std::uint32_t side = channels == 1 ? 7072 : 4083;
      const std::vector<std::uint16_t>& picture = wide[channels / 3];
      ravek::WideRun run;
      const double builtIn = Seconds([&] {
        run = ravek::RunWide(*med, {side, side, channels, picture, ravek::UsedBits(picture)});
      });
      std::vector<std::vector<std::uint16_t>> residuals;
      const double mine = Seconds([&] {
        residuals = ravek::FormulaResiduals(formula, {side, side, channels, 16, picture},
                                            ravek::Layout::Planar);
      });
      if (residuals != run.residuals) std::printf("the residuals differ (16-bit)\n");
      figures.push_back(
          {name, channels == 1 ? "16-bit grey rows" : "16-bit RGB rows", builtIn, mine});
    }
    {  // the whole conversion, the bitmap read from memory, the planes made in memory
      const auto state = std::make_unique<ravek::WorkingState>();
      state->PredNo = static_cast<std::uint8_t>(med->number);
      ravek::ConversionEngine engine(*state);
      ravek::BytesInMemory source(bmp);
      ravek::PlanesInMemory want, got;
      const double builtIn = Seconds([&] { engine.Convert("in.bmp", source, want); });
      const double mine = Seconds([&] { ravek::ConvertFormulaRow(fmed, "in.bmp", source, got); });
      if (got.planes != want.planes) std::printf("the planes differ (conversion)\n");
      figures.push_back({name, "24-bit conversion", builtIn, mine});
    }
  }

  std::printf("%s\n%s\n", bench::MachineLine().c_str(), SystemLine().c_str());
  std::printf("med over 100 MB: built-in row against %s\n", text.c_str());
  std::printf("%-8s %-20s %10s %10s %8s %6s\n", "kernels", "run", "built-in", "formula", "ratio",
              "goal");
  for (const Figure& f : figures) {
    const double ratio = f.formula / f.builtIn;
    std::printf("%-8s %-20s %10.3f %10.3f %7.2fx %6s\n", f.build.c_str(), f.what.c_str(), f.builtIn,
                f.formula, ratio, ratio <= 2.0 ? "met" : "MISSED");
  }
  std::printf(
      "(%.0f MB each; CPU seconds, the least of %d runs, each making its planes; rows: the "
      "predictor alone, 8-bit samples as bytes; conversion: the bitmap in memory to its planes)\n",
      kBytes / 1e6, kRepetitions);
  return 0;
}
