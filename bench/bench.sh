#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release) and prints their tables: the predictor kernels against
# memcpy; the conversion with every predictor against a plain 64 KiB read/write loop over
# several rounds, with their read and write calls; a Go command against its 7za call; peak
# memory; ravek-batch's own time beside its 7za calls; and one whole ravek-batch lab run over
# the test photographs; med against the same predictor as a formula row, alone, in a whole
# conversion and in a lab run. The kernel and conversion tables name the processor and the
# build of the row kernels they ran on.
# Works in folders of its own under the build tree and removes them afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DRAVEK_BUILD_BENCH=ON -DRAVEK_BUILD_TESTS=OFF \
      -DRAVEK_BUILD_UI=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kernel_bench whole_run_bench lab_overhead lab_bench \
      formula_bench ravek-batch
# The kernels' widest build first; on a processor with AVX-512, the AVX2 build as well, which
# is what many machines run.
builds=(default)
if grep -qw avx512bw /proc/cpuinfo; then builds+=(avx2); fi
for build in "${builds[@]}"; do
  kernels=()
  if [ "$build" != default ]; then kernels=(--kernels "$build"); fi
  echo "== Predictor kernels on one row (4,000 pixels), kernels: $build =="
  build-bench/bench/kernel_bench "${kernels[@]}" --benchmark_min_time=0.2 2>/dev/null |
    sed -n '/^processor/,$p'
  echo
done
for build in "${builds[@]}"; do
  kernels=()
  if [ "$build" != default ]; then kernels=(--kernels "$build"); fi
  echo "== Whole runs (5 rounds), kernels: $build =="
  build-bench/bench/whole_run_bench "$PWD/build-bench/bench-work" "${kernels[@]}"
  echo
done
echo
echo "== ravek-batch beside its 7za calls =="
build-bench/bench/lab_overhead "$PWD/build-bench/overhead-work"
echo
echo "== A whole ravek-batch lab run =="
build-bench/bench/lab_bench "$PWD/build-bench/lab-work"
echo
echo "== med as a formula against the built-in row (AVX2 and AVX-512 kernels) =="
build-bench/bench/formula_bench
echo
echo "== A lab run with med against its formula row =="
bench/formula_lab.sh build-bench/ravek-batch
