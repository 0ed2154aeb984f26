#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A lab run over the six photographs with the built-in med row against the same predictor as a
# formula row, the two alternated (ROUNDS times each, default 5): wall and CPU seconds
# (ravek-batch's user and system time) of each run, the median and least of each, and the
# formula's ratios.
#
#   bench/formula_lab.sh RAVEK_BATCH [PHOTOS] [ROUNDS]
set -euo pipefail
batch=$(realpath "$1")
photos=$(realpath "${2:-$(dirname "$0")/../../shared/testdata/photos}")
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

runs=(builtin formula)
declare -A args=([builtin]="med" [formula]="fmed=median(W, N, W + N - NW)")
TIMEFORMAT='%3R %3U %3S'
for ((i = 0; i < rounds; i++)); do
  for run in "${runs[@]}"; do
    { time "$batch" -q -j 1 -p "${args[$run]}" -f zstd:3 "$photos" >/dev/null 2>&1; } 2>"$work/time"
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time" >>"$work/$run"
  done
done

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "system: $(uname -s) $(uname -r) $(uname -v)"
echo "ravek-batch -j 1 -p ROW -f zstd:3 over $(ls "$photos" | grep -c '\.png$') photographs, $rounds runs each, alternated"
printf '%-8s %-46s %9s %9s %9s %9s\n' row "-p" "wall med" "wall min" "cpu med" "cpu min"
declare -A figure
for run in "${runs[@]}"; do
  read -r wmed wmin < <(cut -d' ' -f1 "$work/$run" | sort -n |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)], v[1]}')
  read -r cmed cmin < <(cut -d' ' -f2 "$work/$run" | sort -n |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)], v[1]}')
  figure[$run]="$wmed $wmin $cmed $cmin"
  printf '%-8s %-46s %9.3f %9.3f %9.3f %9.3f\n' "$run" "${args[$run]}" "$wmed" "$wmin" "$cmed" "$cmin"
done
echo "${figure[builtin]} ${figure[formula]}" |
  awk '{printf "%-8s %-46s %8.2fx %8.2fx %8.2fx %8.2fx\n", "ratio", "formula / built-in",
        $5 / $1, $6 / $2, $7 / $3, $8 / $4}'
