// SPDX-License-Identifier: MIT
#include "engine/formula_rows.hpp"

#include <cstdint>
#include <type_traits>

#include "engine/predictors.hpp"

// As with the predictor kernels: the loops built for the baseline and each of x86-64-v2 to v4,
// the build the predictor kernels run on chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RAVEK_FORMULA_BUILDS 1
#endif

namespace ravek::formula_detail {
namespace {

namespace baseline {
#include "engine/formula_loops.hpp"
}  // namespace baseline

#ifdef RAVEK_FORMULA_BUILDS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v2")
namespace sse4 {
#include "engine/formula_loops.hpp"
}  // namespace sse4
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace avx2 {
#include "engine/formula_loops.hpp"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace avx512 {
#include "engine/formula_loops.hpp"
}  // namespace avx512
#pragma GCC pop_options
#endif

}  // namespace

const RowKernels& RowKernelsHere() {
#ifdef RAVEK_FORMULA_BUILDS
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
