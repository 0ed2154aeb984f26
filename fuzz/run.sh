#!/usr/bin/env bash
# Builds the fuzz target with clang-14 and runs it for the given number of seconds (default
# 600), seeded from fuzz/seeds and the conformance images. New crashers land in fuzz/crashers.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DRAVEK_FUZZ=ON -DRAVEK_BUILD_UI=OFF \
      -DRAVEK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_conversion
mkdir -p build-fuzz/corpus
cp -n fuzz/seeds/* build-fuzz/corpus/ 2>/dev/null || true
find ../shared/testdata/bmpsuite -name '*.bmp' -exec cp -n {} build-fuzz/corpus/ \; 2>/dev/null || true
chmod u+w build-fuzz/corpus/*
build-fuzz/fuzz/fuzz_conversion build-fuzz/corpus -max_total_time="$seconds" -max_len=300000 \
  -artifact_prefix=fuzz/crashers/ -print_final_stats=1
