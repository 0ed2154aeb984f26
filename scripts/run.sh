#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ravek and ravek-batch (installing what building and running need, when missing) and
# starts ravek; arguments are passed on (ravek FILE opens the window on FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ravek ravek-batch
exec build/ravek "$@"
