// SPDX-License-Identifier: MIT
#include "engine/predictors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/formula_catalogue.hpp"
#include "engine/wide_rows.hpp"

// Rows of three-byte pixels vectorise well only with the byte shuffles and byte min/max of
// SSSE3 and SSE4.1, and twice as wide again with AVX2 and AVX-512; on x86-64 the kernels are
// built once for each of the levels x86-64-v2 to v4 besides the baseline, and the widest the
// processor runs is chosen when the first row runs (UseKernelBuild may choose another).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RAVEK_KERNEL_BUILDS 1
#include <immintrin.h>
#endif

namespace ravek {
namespace {

namespace baseline {
#include "engine/row_kernels.hpp"
}  // namespace baseline

#ifdef RAVEK_KERNEL_BUILDS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v2")
namespace sse4 {
#include "engine/row_kernels.hpp"
}  // namespace sse4
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
#define RAVEK_KERNELS_AVX2 1  // the row kernels' own AVX2 loops
namespace avx2 {
#include "engine/row_kernels.hpp"
}  // namespace avx2
#undef RAVEK_KERNELS_AVX2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace avx512 {
#include "engine/row_kernels.hpp"
}  // namespace avx512
#pragma GCC pop_options
#endif

// The builds, in the order of KernelBuild: what the processor must have, and the catalogue.
struct Build {
  KernelBuild build;
  std::string_view name;
  bool (*runsHere)();
  std::span<const Predictor> catalogue;
};

const Build kBuilds[] = {
    {KernelBuild::Baseline, "x86-64", [] { return true; }, baseline::kPredictors},
#ifdef RAVEK_KERNEL_BUILDS
    {KernelBuild::Sse4, "sse4.2", [] { return bool(__builtin_cpu_supports("x86-64-v2")); },
     sse4::kPredictors},
    {KernelBuild::Avx2, "avx2", [] { return bool(__builtin_cpu_supports("x86-64-v3")); },
     avx2::kPredictors},
    {KernelBuild::Avx512, "avx512", [] { return bool(__builtin_cpu_supports("x86-64-v4")); },
     avx512::kPredictors},
#endif
};

// Lets runsHere ask the processor, also before the program's constructors have run.
void ReadProcessor() {
#ifdef RAVEK_KERNEL_BUILDS
  __builtin_cpu_init();
#endif
}

// The build the rows run on; null until the first row or UseKernelBuild chooses one.
std::atomic<const Build*> chosen{nullptr};

const Build& Chosen() {
  const Build* build = chosen.load(std::memory_order_relaxed);
  if (build == nullptr) {
    ReadProcessor();
    build = &kBuilds[0];
    for (const Build& b : kBuilds) {
      if (b.runsHere()) build = &b;
    }
    chosen.store(build, std::memory_order_relaxed);
  }
  return *build;
}

const Build* BuildOf(KernelBuild kind) {
  for (const Build& b : kBuilds) {
    if (b.build == kind) return &b;
  }
  return nullptr;
}

}  // namespace

std::uint8_t PaethChoice(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return baseline::Paeth::Choice(a, b, c);
}

std::uint8_t PngPaethChoice(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return baseline::PngPaeth::Predict(a, b, c);
}

std::span<const Predictor> Predictors() { return Chosen().catalogue; }

int PlaneCount(const Predictor& row, int channels) {
  return row.choices ? std::max(channels, kChoicePlane) : channels;
}

const Predictor* PredictorByNumber(unsigned number) {
  return number < Predictors().size() ? &Predictors()[number] : FormulaRowByNumber(number);
}

const Predictor* PredictorByName(std::string_view name) {
  for (const Predictor& p : Predictors()) {
    if (p.name == name) return &p;
  }
  return FormulaRowByName(name);
}

std::string_view PredictorName(unsigned number) {
  const Predictor* p = PredictorByNumber(number);
  return p ? p->name : std::string_view{};
}

void ApplyPredictor(WorkingState& s) {
  s.InPos = 0;
  s.OutLen = 0;
  if (const Predictor* p = PredictorByNumber(s.PredNo)) p->kernel(s);
}

std::vector<KernelBuild> KernelBuildsHere() {
  ReadProcessor();
  std::vector<KernelBuild> here;
  for (const Build& b : kBuilds) {
    if (b.runsHere()) here.push_back(b.build);
  }
  return here;
}

KernelBuild CurrentKernelBuild() { return Chosen().build; }

void UseKernelBuild(KernelBuild kind) {
  const Build* build = BuildOf(kind);
  ReadProcessor();
  if (build == nullptr || !build->runsHere())
    throw std::runtime_error("this processor cannot run the " + std::string(KernelBuildName(kind)) +
                             " kernels");
  chosen.store(build, std::memory_order_relaxed);
}

std::string_view KernelBuildName(KernelBuild kind) {
  const Build* build = BuildOf(kind);
  return build ? build->name : std::string_view{};
}

std::optional<KernelBuild> KernelBuildByName(std::string_view name) {
  for (const Build& b : kBuilds) {
    if (b.name == name) return b.build;
  }
  return std::nullopt;
}

}  // namespace ravek
