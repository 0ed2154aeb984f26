#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ravek (installing what building and running need, when missing) and starts it;
# arguments are passed on (ravek FILE opens the window on FILE). The window comes first:
# ravek-batch is built by the test command, or on request (cmake --build build --target
# ravek-batch).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ravek
exec build/ravek "$@"
