// SPDX-License-Identifier: MIT
#include "engine/formula_rows.hpp"

#include <cstdint>
#include <type_traits>

#include "engine/kernel_builds.hpp"
#include "engine/predictors.hpp"

namespace ravek::formula_detail {
namespace {

// The loops built as the predictor kernels are, the build those run on chosen at run time.
#define RAVEK_KERNEL_FILE "engine/formula_loops.hpp"
#include "engine/kernel_builds.inc"

}  // namespace

const RowKernels& RowKernelsHere() {
#ifdef RAVEK_KERNEL_BUILDS
  switch (CurrentKernelBuild()) {
    case KernelBuild::Baseline:
      break;
    case KernelBuild::Sse4:
      return sse4::kRowKernels;
    case KernelBuild::Avx2:
      return avx2::kRowKernels;
    case KernelBuild::Avx512:
      return avx512::kRowKernels;
  }
#endif
  return baseline::kRowKernels;
}

}  // namespace ravek::formula_detail
