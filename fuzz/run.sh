#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a fuzz target with clang-14 and runs it for the given number of seconds (default 600):
#   bash fuzz/run.sh [SECONDS] [conversion|input|formula]
# "conversion" (the default) runs whole conversion runs, seeded from fuzz/seeds; "input" runs
# the image readers, seeded from fuzz/seeds-input; "formula" the formula predictors, seeded from
# fuzz/seeds-formula. The first two also start from the conformance images. New crashers land
# in fuzz/crashers/, fuzz/crashers-input/ or fuzz/crashers-formula/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
target=${2:-conversion}
extra=()
case "$target" in
  conversion) seeds=fuzz/seeds crashers=fuzz/crashers max_len=300000 ;;
  input) seeds=fuzz/seeds-input crashers=fuzz/crashers-input max_len=300000 ;;
  formula) seeds=fuzz/seeds-formula crashers=fuzz/crashers-formula max_len=8192
           extra=(-dict=fuzz/formula.dict) ;;
  *) echo "unknown fuzz target: $target (conversion, input or formula)" >&2; exit 2 ;;
esac
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DRAVEK_FUZZ=ON -DRAVEK_BUILD_UI=OFF \
      -DRAVEK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "fuzz_$target"
corpus=build-fuzz/corpus-$target
mkdir -p "$corpus" "$crashers"
cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
if [ "$target" != formula ]; then
  find ../shared/testdata/bmpsuite -name '*.bmp' -exec cp -n {} "$corpus"/ \; 2>/dev/null || true
fi
chmod u+w "$corpus"/*
"build-fuzz/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len="$max_len" \
  -artifact_prefix="$crashers/" -print_final_stats=1 "${extra[@]}"
