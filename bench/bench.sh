#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints their tables: the predictor kernels against
# memcpy, then whole runs against cp and 7za, and peak memory. Works in a folder of its own
# under the build tree and removes it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DRAVEK_BUILD_BENCH=ON -DRAVEK_BUILD_TESTS=OFF \
      -DRAVEK_BUILD_UI=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kernel_bench whole_run_bench
echo "== Predictor kernels on one row (4,000 pixels) =="
build-bench/bench/kernel_bench --benchmark_min_time=0.2 2>/dev/null | sed -n '/^kernel /,$p'
echo
echo "== Whole runs (best of 3) =="
build-bench/bench/whole_run_bench "$PWD/build-bench/bench-work"
