#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a task needs, when any is missing. Needs root or sudo.
#   deps.sh run      building and running ravek and ravek-batch
#   deps.sh package  that, and building the Debian package
#   deps.sh slurm    a one-node Slurm cluster for scripts/slurm-local.sh
#   deps.sh test     all of these, and the tests, benchmarks, format check and package checks
#                    (default)
set -euo pipefail

run=(cmake g++ make pkg-config qt6-base-dev nettle-dev p7zip-full fonts-liberation2
     libpng-dev libtiff-dev libcharls-dev libjxl-dev libwebp-dev libopenjp2-7-dev liblzma-dev
     libzstd-dev libbrotli-dev libbz2-dev nlohmann-json3-dev libcli11-dev)
package=(dpkg-dev)  # dpkg-shlibdeps finds the package's library dependencies
slurm=(slurm-wlm munge)
test=(libgtest-dev libbenchmark-dev xvfb xauth clang-format lintian desktop-file-utils appstream
      librsvg2-bin man-db
      zsh fish  # the completions are tried in each shell
      xz-utils zstd brotli bzip2  # the stream coders' own tools, compared byte for byte
      strace  # the benchmark counts read and write calls
      libjxl-tools libopenjp2-tools  # cjxl and opj_compress, whose streams the jxl and j2k rows equal
      jq  # the Slurm test compares JSON
      chromium  # the --html page's test drives it headless
      texlive-latex-base texlive-latex-recommended)  # pdflatex and booktabs: compare's LaTeX
case ${1:-test} in
  run) packages=("${run[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  slurm) packages=("${slurm[@]}") ;;
  test) packages=("${run[@]}" "${package[@]}" "${slurm[@]}" "${test[@]}") ;;
  *) echo "usage: deps.sh [run|package|slurm|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
