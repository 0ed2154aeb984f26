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
#include "engine/kernel_builds.hpp"
#include "engine/wide_rows.hpp"

namespace ravek {
namespace {

// The row kernels, the widest build the processor runs chosen when the first row runs
// (UseKernelBuild may choose another).
#define RAVEK_KERNEL_FILE "engine/row_kernels.hpp"
#include "engine/kernel_builds.inc"

// The builds, in the order of KernelBuild: what the processor must have, and the catalogue.
struct Build {
  KernelBuild build;
  std::string_view name;
  // Call ReadProcessor first: the wider builds' tests read what it sets up.
  bool (*runsHere)();
  std::span<const Predictor> catalogue;
};

// Keep the rows narrowest first: Chosen takes the last one that runs, and KernelBuildsHere lists
// them in this order.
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
      // No break here, so a later, wider build replaces an earlier one; the baseline's test is
      // always true.
      if (b.runsHere()) build = &b;
    }
    // Relaxed order is enough: threads that meet here on their first rows find the same build, and
    // each stores the same pointer.
    chosen.store(build, std::memory_order_relaxed);
  }
  return *build;
}

// Null for a build this program was compiled without.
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

// Each build has its own copy of the table, so a Predictor pointer taken before UseKernelBuild
// keeps the earlier build's kernel.
std::span<const Predictor> Predictors() { return Chosen().catalogue; }

int PlaneCount(const Predictor& row, int channels) {
  // For png-adaptive an 8-bit image gives max(1, 2) = 2 planes, a 24-bit one max(3, 2) = 3.
  return row.choices ? std::max(channels, kChoicePlane) : channels;
}

const Predictor* PredictorByNumber(unsigned number) {
  // Indexing by number holds only while each row's number is its position in kPredictors; from 26
  // on, numbers go to the formula rows.
  return number < Predictors().size() ? &Predictors()[number] : FormulaRowByNumber(number);
}

const Predictor* PredictorByName(std::string_view name) {
  for (const Predictor& p : Predictors()) {
    if (p.name == name) return &p;
  }
  // Asked last, so a built-in row wins over a formula row of the same name.
  return FormulaRowByName(name);
}

std::string_view PredictorName(unsigned number) {
  const Predictor* p = PredictorByNumber(number);
  return p ? p->name : std::string_view{};
}

void ApplyPredictor(WorkingState& s) {
  s.InPos = 0;
  // Cleared before the lookup because not every path sets it: an unknown number runs no kernel,
  // and PngAdaptive returns early on an empty row.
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
  // Thrown before the store, so a refused build leaves the current one in use.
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
