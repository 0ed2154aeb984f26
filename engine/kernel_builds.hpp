// SPDX-License-Identifier: MIT
// Row loops built once for each x86-64 level. Rows of three-byte pixels vectorise well only with
// the byte shuffles and byte min/max of SSSE3 and SSE4.1, and twice as wide again with AVX2 and
// AVX-512; so with GCC on x86-64 a file of row loops is compiled for the baseline and for each
// of x86-64-v2 to v4, and the widest the processor runs is chosen at run time.
//
//   #define RAVEK_KERNEL_FILE "engine/row_kernels.hpp"
//   #include "engine/kernel_builds.inc"
//
// inside a namespace gives it the namespaces baseline, sse4, avx2 and avx512 (the last three
// only where RAVEK_KERNEL_BUILDS is defined), each the file compiled under its level's target.
// Within the AVX2 build RAVEK_KERNELS_AVX2 is defined, for loops written by hand for it.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define RAVEK_KERNEL_BUILDS 1
#include <immintrin.h>
#endif
