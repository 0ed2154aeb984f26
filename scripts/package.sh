#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package build/ravek_<version>_<arch>.deb (installing what building it
# needs, when missing): both programs, stripped, with their manual pages, desktop entry, icon
# and metainfo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ravek ravek-batch ravek_compressed_docs
(cd build && cpack -G DEB)
