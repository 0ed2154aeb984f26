#!/usr/bin/env bash
# Installs the Debian packages ravek needs, when any is missing. Needs root or sudo.
set -euo pipefail

packages=(cmake g++ make qt6-base-dev p7zip-full libgtest-dev libbenchmark-dev xvfb xauth fonts-liberation2 clang-format
          pkg-config liblzma-dev libzstd-dev libbrotli-dev libbz2-dev libpng-dev libcharls-dev libwebp-dev
          libjxl-dev libopenjp2-7-dev
          # the stream coders' own tools, which the tests compare bytes with
          xz-utils zstd brotli bzip2)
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
