// SPDX-License-Identifier: MIT
// Predictor kernels on one row, next to memcpy of the same row: bytes per second and the
// ratio to memcpy. Goal: every predictor at least 1 GB/s and a fifth of memcpy.
//
//   kernel_bench [--kernels NAME] [benchmark options]   NAME: x86-64, sse4.2, avx2, avx512
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/machine.hpp"
#include "engine/predictors.hpp"
#include "engine/working_state.hpp"

namespace {

constexpr int kPixels = 4000;

std::unique_ptr<ravek::WorkingState> RowState(int channels) {
  auto s = std::make_unique<ravek::WorkingState>();
  const int rowBytes = kPixels * channels;
  std::uint32_t x = 7;
  for (int i = 0; i < rowBytes; ++i) {
    x = x * 1664525u + 1013904223u;
    s->RowBuf[i] = static_cast<std::uint8_t>(i / 5 + (x >> 29));
    s->PrevRow[i] = static_cast<std::uint8_t>(i / 5 + (x >> 28));
    s->PrevRow2[i] = static_cast<std::uint8_t>(i / 5 + (x >> 27));  // for the rows that read it
  }
  s->Channels = channels;
  s->RowBytes = rowBytes;
  s->BytesRead = rowBytes;
  return s;
}

void Kernel(benchmark::State& st, int channels, int predNo) {
  auto s = RowState(channels);
  s->PredNo = static_cast<std::uint8_t>(predNo);
  for (auto _ : st) {
    ravek::ApplyPredictor(*s);
    benchmark::DoNotOptimize(s->PlaneBuf[1].data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * s->RowBytes);
}

void Memcpy(benchmark::State& st, int channels) {
  auto s = RowState(channels);
  for (auto _ : st) {
    std::memcpy(s->PlaneBuf[1].data(), s->RowBuf.data(), static_cast<std::size_t>(s->RowBytes));
    benchmark::DoNotOptimize(s->PlaneBuf[1].data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * s->RowBytes);
}

// Collects bytes per second by benchmark name, and prints the usual console lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rate[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Row {
    std::string name;
    int channels;
    int predNo;
  };
  std::vector<Row> rows;
  for (int channels : {3, 1}) {
    const std::string kind = channels == 3 ? "24-bit" : "8-bit";
    benchmark::RegisterBenchmark(("memcpy/" + kind).c_str(), Memcpy, channels);
    // 8-bit rows run only the predictors 8-bit images take.
    for (const ravek::Predictor& p : ravek::Predictors()) {
      if (channels == 1 && !p.eightBit) continue;
      const std::string name = std::string(p.name) + "/" + kind;
      const int number = static_cast<int>(p.number);
      benchmark::RegisterBenchmark(name.c_str(), Kernel, channels, number);
      rows.push_back({name, channels, number});
    }
  }
  bench::UseKernelsOfArguments(argc, argv);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\n%s\n", bench::MachineLine().c_str());
  std::printf("%-14s %10s %12s %6s\n", "kernel", "GB/s", "vs memcpy", "goal");
  int missed = 0;
  for (const auto& row : rows) {
    if (collector.rate.count(row.name) == 0) continue;  // left out by --benchmark_filter
    const std::string kind = row.channels == 3 ? "24-bit" : "8-bit";
    const double gbs = collector.rate[row.name] / 1e9;
    const double ratio = collector.rate[row.name] / collector.rate["memcpy/" + kind];
    const bool met = gbs >= 1.0 && ratio >= 0.2;
    missed += met ? 0 : 1;
    std::printf("%-14s %10.2f %11.2fx %6s\n", row.name.c_str(), gbs, ratio, met ? "met" : "MISSED");
  }
  for (const char* kind : {"24-bit", "8-bit"}) {
    std::printf("%-14s %10.2f\n", ("memcpy/" + std::string(kind)).c_str(),
                collector.rate["memcpy/" + std::string(kind)] / 1e9);
  }
  std::printf("%d of %zu kernels below the goal\n", missed, rows.size());
  return 0;
}
