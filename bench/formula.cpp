// SPDX-License-Identifier: MIT
// The med row written as a formula against the built-in med row, over a 100 MB picture: 24-bit
// (8-bit samples, the built-in row's byte kernel with the conversion's row moves and plane
// copies) and 16-bit, grey and RGB (the built-in wide row). Goal: the formula within 2x.
//
//   formula_bench [--kernels NAME]   NAME: x86-64, sse4.2, avx2, avx512
#include "engine/formula.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/machine.hpp"
#include "engine/predictors.hpp"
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
    std::fill_n(s->PrevRow, rowBytes, 0);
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

struct Figure {
  std::string what;
  double builtIn, formula;
};

}  // namespace

int main(int argc, char** argv) {
  bench::UseKernelsOfArguments(argc, argv);
  // Large blocks from the heap and kept there when freed: every run after the first writes to
  // pages already mapped, as in a process that converts picture after picture. (A fresh
  // mapping's first touch costs more than the rows on some virtual machines.)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const ravek::Predictor* med = ravek::PredictorByName("med");
  if (med == nullptr) return 1;
  const ravek::Formula formula = ravek::Formula::Parse("median(W, N, W + N - NW)");
  std::vector<Figure> figures;

  {  // 24-bit: 5800 x 5800 x 3 bytes
    const std::uint32_t width = 5800, height = 5800;
    const std::vector<std::uint16_t> samples = Picture(width, height, 3, 8);
    const std::vector<std::uint8_t> bytes(samples.begin(), samples.end());
    std::vector<std::vector<std::uint8_t>> planes;
    const double builtIn = BuiltInBytes(*med, bytes, width, height, 3, planes);
    std::vector<std::vector<std::uint16_t>> residuals;
    const double mine = Seconds([&] {
      residuals =
          ravek::FormulaResiduals(formula, {width, height, 3, 8, samples}, ravek::Layout::Planar);
    });
    figures.push_back({"24-bit (8-bit samples)", builtIn, mine});
  }
  for (const int channels : {1, 3}) {  // 16-bit: 50 million samples
    const std::uint32_t width = channels == 1 ? 7072 : 4083, height = width;
    const std::vector<std::uint16_t> samples = Picture(width, height, channels, 16);
    ravek::WideRun run;
    const double builtIn = Seconds([&] {
      run = ravek::RunWide(*med, {width, height, channels, samples, ravek::UsedBits(samples)});
    });
    std::vector<std::vector<std::uint16_t>> residuals;
    const double mine = Seconds([&] {
      residuals = ravek::FormulaResiduals(formula, {width, height, channels, 16, samples},
                                          ravek::Layout::Planar);
    });
    if (residuals != run.residuals) std::printf("the residuals differ\n");
    figures.push_back({channels == 1 ? "16-bit grey" : "16-bit RGB", builtIn, mine});
  }

  std::printf("%s\n", bench::MachineLine().c_str());
  std::printf("med over 100 MB: built-in row against median(W, N, W + N - NW)\n");
  std::printf("%-24s %12s %12s %8s %6s\n", "picture", "built-in", "formula", "ratio", "goal");
  for (const Figure& f : figures) {
    const double ratio = f.formula / f.builtIn;
    std::printf("%-24s %12.3f %12.3f %7.2fx %6s\n", f.what.c_str(), f.builtIn, f.formula, ratio,
                ratio <= 2.0 ? "met" : "MISSED");
  }
  std::printf(
      "(%.0f MB each; CPU seconds, the least of %d runs, each making its planes; the formula reads "
      "16-bit "
      "samples)\n",
      kBytes / 1e6, kRepetitions);
  return 0;
}
