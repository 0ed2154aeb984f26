#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package build/ravek_<version>_<arch>.deb (installing what building it
# needs, when missing): both programs, built with Debian's flags with all hardening on and
# stripped as dh_strip strips, with their manual pages, desktop entry, icon and metainfo; then
# checks it with lintian --pedantic, when lintian is installed. The programs are built in a
# folder of their own, build/package, so that a development build keeps its flags.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() { dpkg-buildflags --get "$1"; }
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVEK_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
# Everything the installation holds: the programs, their pages, the completions.
cmake --build build/package -j"$(nproc)"
(cd build/package && cpack -G DEB -B "$PWD/..") >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
deb=build/ravek_${version}_$(dpkg --print-architecture).deb
if command -v lintian >/dev/null; then
  lintian --pedantic --fail-on error,warning,info,pedantic "$deb"
fi
echo "$deb"
