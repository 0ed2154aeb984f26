#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ravek (installing its packages when missing) and runs every test: once in a normal
# build, once more with AddressSanitizer and UndefinedBehaviorSanitizer. Then builds the whole
# tree, benchmarks included, in Release, which no test runs, so that it cannot break unseen.
# Warnings are errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)

# Formatting first: a difference is a failure, with the files named.
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
else
  find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEK_BUILD_TESTS=ON -DRAVEK_WERROR=ON \
      >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRAVEK_SANITIZE=address,undefined \
      -DRAVEK_BUILD_TESTS=ON -DRAVEK_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DRAVEK_BUILD_TESTS=ON \
      -DRAVEK_BUILD_BENCH=ON -DRAVEK_WERROR=ON >/dev/null
cmake --build build-release -j"$jobs"
